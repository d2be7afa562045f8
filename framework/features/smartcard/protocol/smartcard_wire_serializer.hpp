// Writes the reply records of the PC/SC calls. Every fixed area is
// zero-filled; handles are written sign-extended to 8 bytes. The writer
// expects records within the wire's limits (names under 128 bytes, ATRs of
// at most 33 or 264 bytes, legacy attributes of at most 264 bytes): the
// reader and the access layer produce only such records, and anything
// longer is cut to its field rather than overrunning it.
#pragma once

#include "protocol/smartcard_wire.hpp"
#include "wuk/runtime/bytes.h"

namespace zul::features::smartcard {

class SmartcardWireSerializer {
 public:
  explicit SmartcardWireSerializer(WireVersion version) noexcept : version_(version) {}

  wuk::Bytes establish_context(const EstablishContext &r) const;
  // Also the ReleaseContext and Cancel replies (handle and rv).
  wuk::Bytes begin_transaction(const BeginTransaction &r) const;
  wuk::Bytes release_context(const ReleaseContext &r) const;
  wuk::Bytes cancel(const Cancel &r) const;
  // Also the Disconnect and GetTransmitCount replies (handle, u32, rv).
  wuk::Bytes end_transaction(const EndTransaction &r) const;
  wuk::Bytes disconnect(const Disconnect &r) const;
  wuk::Bytes get_transmit_count(const GetTransmitCount &r) const;
  wuk::Bytes list_readers(const ListReaders &r) const;
  wuk::Bytes connect(const Connect &r) const;
  wuk::Bytes reconnect(const Reconnect &r) const;
  wuk::Bytes transmit(const Transmit &r) const;
  wuk::Bytes control(const Control &r) const;
  wuk::Bytes status(const Status &r) const;
  wuk::Bytes get_status_change(const GetStatusChange &r) const;
  wuk::Bytes get_attrib(const GetAttrib &r) const;
  wuk::Bytes set_attrib(const SetAttrib &r) const;
  wuk::Bytes get_device_type_id(const GetDeviceTypeId &r) const;
  wuk::Bytes read_cache(const ReadWriteCache &r) const;
  wuk::Bytes write_cache(const ReadWriteCache &r) const;
  wuk::Bytes get_reader_icon(const GetReaderIcon &r) const;

  // One 173-byte ReaderState record appended to `out`.
  static void reader_state(ByteVec &out, const ReaderState &s);

 private:
  WireVersion version_;
};

}  // namespace zul::features::smartcard
