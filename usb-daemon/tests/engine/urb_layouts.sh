#!/bin/sh
# The URB offsets the server reads, checked against the published Windows
# headers (mingw-w64's usb.h): a generated C file of _Static_assert lines,
# compiled for the 64-bit and the 32-bit layout. Skips (77) without the
# cross compilers, fails so under CI=true.
set -eu
out=${1:-${TMPDIR:-/tmp}}/urb_layouts_$$
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT
# struct field offset64 offset32 ("sizeof" as field checks the size)
table='
_URB_HEADER sizeof 24 16
_URB_HEADER Length 0 0
_URB_HEADER Function 2 2
_URB_HEADER Status 4 4
_URB_SELECT_CONFIGURATION ConfigurationDescriptor 24 16
_URB_SELECT_CONFIGURATION ConfigurationHandle 32 20
_URB_SELECT_CONFIGURATION Interface 40 24
_URB_SELECT_INTERFACE ConfigurationHandle 24 16
_URB_SELECT_INTERFACE Interface 32 20
_USBD_INTERFACE_INFORMATION NumberOfPipes 16 12
_USBD_INTERFACE_INFORMATION Pipes 24 16
_USBD_PIPE_INFORMATION sizeof 24 20
_USBD_PIPE_INFORMATION PipeHandle 8 8
_USBD_PIPE_INFORMATION MaximumTransferSize 16 12
_URB_CONTROL_TRANSFER sizeof 136 80
_URB_CONTROL_TRANSFER PipeHandle 24 16
_URB_CONTROL_TRANSFER TransferFlags 32 20
_URB_CONTROL_TRANSFER TransferBufferLength 36 24
_URB_CONTROL_TRANSFER SetupPacket 128 72
_URB_CONTROL_TRANSFER_EX sizeof 136 80
_URB_CONTROL_TRANSFER_EX Timeout 56 36
_URB_CONTROL_TRANSFER_EX SetupPacket 128 72
_URB_BULK_OR_INTERRUPT_TRANSFER sizeof 128 72
_URB_BULK_OR_INTERRUPT_TRANSFER PipeHandle 24 16
_URB_BULK_OR_INTERRUPT_TRANSFER TransferFlags 32 20
_URB_BULK_OR_INTERRUPT_TRANSFER TransferBufferLength 36 24
_URB_ISOCH_TRANSFER sizeof 152 96
_URB_ISOCH_TRANSFER StartFrame 128 72
_URB_ISOCH_TRANSFER NumberOfPackets 132 76
_URB_ISOCH_TRANSFER IsoPacket 140 84
_USBD_ISO_PACKET_DESCRIPTOR sizeof 12 12
_URB_CONTROL_FEATURE_REQUEST sizeof 136 80
_URB_CONTROL_FEATURE_REQUEST FeatureSelector 130 74
_URB_CONTROL_FEATURE_REQUEST Index 132 76
_URB_CONTROL_VENDOR_OR_CLASS_REQUEST Request 129 73
_URB_CONTROL_VENDOR_OR_CLASS_REQUEST Value 130 74
_URB_CONTROL_VENDOR_OR_CLASS_REQUEST Index 132 76
_URB_CONTROL_DESCRIPTOR_REQUEST sizeof 136 80
_URB_CONTROL_DESCRIPTOR_REQUEST Index 130 74
_URB_CONTROL_DESCRIPTOR_REQUEST DescriptorType 131 75
_URB_CONTROL_DESCRIPTOR_REQUEST LanguageId 132 76
_URB_CONTROL_GET_STATUS_REQUEST Index 132 76
_URB_PIPE_REQUEST sizeof 40 24
_URB_PIPE_REQUEST PipeHandle 24 16
_URB_CONTROL_GET_CONFIGURATION_REQUEST sizeof 136 80
_URB_CONTROL_GET_INTERFACE_REQUEST Interface 132 76
_URB_GET_CURRENT_FRAME_NUMBER FrameNumber 24 16
_URB_OS_FEATURE_DESCRIPTOR_REQUEST sizeof 136 80
_URB_OS_FEATURE_DESCRIPTOR_REQUEST TransferBufferLength 36 24
_URB_OS_FEATURE_DESCRIPTOR_REQUEST InterfaceNumber 130 74
_URB_OS_FEATURE_DESCRIPTOR_REQUEST MS_PageIndex 131 75
_URB_OS_FEATURE_DESCRIPTOR_REQUEST MS_FeatureDescriptorIndex 132 76
'
status=0
skipped=0
for arch in 64 32; do
  if [ "$arch" = 64 ]; then cc=x86_64-w64-mingw32-gcc; col=3; else cc=i686-w64-mingw32-gcc; col=4; fi
  if ! command -v "$cc" >/dev/null 2>&1; then
    echo "SKIP: $cc is not installed (gcc-mingw-w64-x86-64, gcc-mingw-w64-i686)"
    skipped=1
    continue
  fi
  c="$out/layout$arch.c"
  {
    echo '#include <stddef.h>'
    echo '#include <windows.h>'
    echo '#include <usb.h>'
    echo "$table" | while read -r s f o64 o32; do
      [ -n "$s" ] || continue
      if [ "$col" = 3 ]; then n=$o64; else n=$o32; fi
      if [ "$f" = sizeof ]; then
        echo "_Static_assert(sizeof(struct $s) == $n, \"sizeof $s\");"
      else
        echo "_Static_assert(offsetof(struct $s, $f) == $n, \"$s.$f\");"
      fi
    done
  } > "$c"
  if "$cc" -fsyntax-only "$c"; then echo "$arch-bit layout: ok"; else status=1; fi
done
# Skipped on a developer's machine, failed under CI=true (peer_needed).
if [ "$status" = 0 ] && [ "$skipped" = 1 ]; then
  exec python3 "$(dirname "$0")/../../../testing/support/peer_needed.py" "the mingw-w64 cross compilers are missing"
fi
exit $status
