/*
 * Reads the processor's features through CPUID and XGETBV, picks one build of the converters from
 * them, and fills a lookup table with that build's function pointers. The probe's answers become a
 * Detection, and the Context constructor turns that into a table indexed by source and destination
 * format keys. The process-wide context is built once behind an atomic state, and the widest one
 * starts from its detection and may raise it to AVX2. The named conversion list is a second view
 * of the same columns, so its index-to-key arithmetic must stay equal to the constructor's.
 */
#include "dispatch.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>
#include <new>
#include <string>

namespace zul_color_primitives {

std::string_view to_string(CpuManufacturer maker) {
  switch (maker) {
    case CpuManufacturer::Intel: return "Intel";
    case CpuManufacturer::Amd: return "Amd";
    case CpuManufacturer::Unknown: break;
  }
  return "Unknown";
}

std::string_view to_string(InstructionSet set) {
  switch (set) {
    case InstructionSet::Sse2: return "Sse2";
    case InstructionSet::Avx2: return "Avx2";
    case InstructionSet::X86: break;
  }
  return "X86";
}

// ---------------------------------------------------------------------------
// Processor detection.

namespace {

CpuidRegs host_cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegs r{};
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

// The target attribute lets this one function use the XGETBV intrinsic without enabling XSAVE for
// the whole file.
__attribute__((target("xsave"))) uint64_t host_xgetbv0() { return _xgetbv(0); }

constexpr uint32_t kLeaf1EdxSse2 = 1u << 26;
constexpr uint32_t kLeaf1EcxSsse3 = 1u << 9;
constexpr uint32_t kLeaf1EcxSse41 = 1u << 19;
constexpr uint32_t kLeaf1EcxOsxsave = 1u << 27;
constexpr uint32_t kLeaf1EcxAvx = 1u << 28;
constexpr uint32_t kLeaf7EbxAvx2 = 1u << 5;
constexpr uint64_t kXcr0XmmYmm = 0x6;

struct Features {
  uint32_t max_leaf;
  bool sse2_column;  // SSE2, SSSE3, SSE4.1
  bool has_sse2;
  bool os_avx;       // AVX with its state enabled by the OS
  bool avx2_column;  // and AVX2
};

// The flags build on each other: os_avx requires sse2_column, and avx2_column requires os_avx.
// With a max_leaf of 0, leaf 1 is not asked and they stay false.
Features read_features(const CpuProbe& probe, uint32_t max_leaf, bool want_avx2) {
  Features f{max_leaf, false, false, false, false};
  if (max_leaf < 1) return f;
  const CpuidRegs l1 = probe.cpuid(1, 0);
  f.has_sse2 = (l1.edx & kLeaf1EdxSse2) != 0;
  f.sse2_column = f.has_sse2 && (l1.ecx & kLeaf1EcxSsse3) && (l1.ecx & kLeaf1EcxSse41);
  // XGETBV itself faults unless the OS has set OSXSAVE.
  f.os_avx = f.sse2_column && (l1.ecx & kLeaf1EcxOsxsave) && (l1.ecx & kLeaf1EcxAvx) &&
             (probe.xgetbv0() & kXcr0XmmYmm) == kXcr0XmmYmm;
  // Intel processors answer a leaf above the maximum with another leaf's data, so without the
  // bound a stray bit 5 could pass for AVX2.
  if (want_avx2 && f.os_avx && max_leaf >= 7) {
    f.avx2_column = (probe.cpuid(7, 0).ebx & kLeaf7EbxAvx2) != 0;
  }
  return f;
}

}  // namespace

CpuProbe host_probe() { return CpuProbe{&host_cpuid, &host_xgetbv0}; }

Detection detect(const CpuProbe& probe) {
  const CpuidRegs l0 = probe.cpuid(0, 0);
  if (l0.eax == 0) return {CpuManufacturer::Unknown, InstructionSet::X86};
  char vendor[13] = {};
  // CPUID returns the vendor text in the order EBX, EDX, ECX; with the last two swapped,
  // "GenuineIntel" would read "GenuntelineI".
  std::memcpy(vendor, &l0.ebx, 4);
  std::memcpy(vendor + 4, &l0.edx, 4);
  std::memcpy(vendor + 8, &l0.ecx, 4);
  const std::string_view v(vendor, 12);
  CpuManufacturer maker = CpuManufacturer::Unknown;
  if (v == "GenuineIntel") maker = CpuManufacturer::Intel;
  else if (v == "AuthenticAMD" || v == "AMDisbetter!") maker = CpuManufacturer::Amd;

  // This maker never gets the 256-bit column, so leaf 7 is not asked.
  const Features f = read_features(probe, l0.eax, maker != CpuManufacturer::Amd);
  InstructionSet set = InstructionSet::X86;
  if (maker == CpuManufacturer::Amd) {
    if (f.sse2_column) set = InstructionSet::Sse2;
  } else if (f.avx2_column) {
    set = InstructionSet::Avx2;
  } else if (f.sse2_column) {
    set = InstructionSet::Sse2;
  }
  // vex is set only beside the Sse2 column: an AMD processor with AVX2 ends as Sse2 with vex true,
  // an Intel one as Avx2 with vex false.
  return {maker, set, set == InstructionSet::Sse2 && f.os_avx};
}

HostSupport host_support() {
  const CpuProbe probe = host_probe();
  const Features f = read_features(probe, probe.cpuid(0, 0).eax, true);
  return {f.sse2_column, f.avx2_column, f.os_avx};
}

// ---------------------------------------------------------------------------
// The conversion list.

namespace {

// The rows keep c_str() pointers into names, so this object must stay where it was built; a copy's
// rows would still point at the original's strings.
struct ListStorage {
  ConversionRow rows[kConversionCount];
  std::string names[kConversionCount];

  ListStorage() {
    static const char* const kRgb[] = {"argb", "bgra", "bgr"};
    static const char* const kYuv[] = {"i444", "i420", "nv12"};
    static const char* const kSpace[] = {"bt601", "bt709", "bt601fr", "bt709fr"};
    static const char* const kOut[] = {"bgra", "bgr", "rgba", "rgb"};
    static const uint8_t kYuvFormat[] = {5, 7, 8};
    // This order is the order of ConversionRow::cells: portable, 128-bit, 256-bit, then the VEX
    // build.
    const Column* cols[4] = {&x86::column(), &sse2::column(), &avx2::column(), &sse2::vex_column()};
    const char* const shuffles[4] = {"argb_rgb", "bgra_rgb", "bgr_rgb", "rgb_bgra"};
    const uint8_t shuffle_keys[4][2] = {{0, 4}, {1, 4}, {2, 4}, {4, 1}};
    for (size_t i = 0; i < kConversionCount; ++i) {
      uint8_t src = 0, dst = 0;
      if (i < 4) {
        names[i] = shuffles[i];
        src = shuffle_keys[i][0];
        dst = shuffle_keys[i][1];
      } else if (i < 40) {
        // Three RGB sources by three YUV formats by four spaces, space varying fastest. For i =
        // 17, k is 13, so s = 1, f = 0, c = 1: "bgra_i444_bt709" with src 1 and dst 5 + 4 = 9, the
        // value format_key gives.
        const size_t k = i - 4, s = k / 12, f = (k / 4) % 3, c = k % 4;
        names[i] = std::string(kRgb[s]) + "_" + kYuv[f] + "_" + kSpace[c];
        src = static_cast<uint8_t>(s);
        dst = static_cast<uint8_t>(kYuvFormat[f] + 4 * c);
      } else {
        // Here the output varies fastest. For i = 61, k is 21, so f = 1, c = 1, o = 1:
        // "i420_bt709_bgr" with src 7 + 4 = 11 and dst 2.
        const size_t k = i - 40, f = k / 16, c = (k / 4) % 4, o = k % 4;
        names[i] = std::string(kYuv[f]) + "_" + kSpace[c] + "_" + kOut[o];
        src = static_cast<uint8_t>(kYuvFormat[f] + 4 * c);
        dst = static_cast<uint8_t>(o + 1);
      }
      rows[i] = ConversionRow{names[i].c_str(), src, dst, {(*cols[0])[i], (*cols[1])[i], (*cols[2])[i], (*cols[3])[i]}};
    }
  }
};

const ListStorage& list_storage() {
  static const ListStorage storage;
  return storage;
}

}  // namespace

const ConversionRow* conversion_list() { return list_storage().rows; }

const ConversionRow* find_conversion(std::string_view name) {
  const ConversionRow* rows = conversion_list();
  for (size_t i = 0; i < kConversionCount; ++i) {
    if (name == rows[i].name) return &rows[i];
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The context.

Context::Context(Detection detection) : detection_(detection) {
  const std::string_view parts[] = {"{cpu-manufacturer:", to_string(detection.maker), ",instruction-set:",
                                    to_string(detection.set), "}"};
  for (std::string_view part : parts) {
    // There is no bounds check: the longest text, with "Unknown" and a four-letter set, is 18 + 7
    // + 17 + 4 + 1 = 47 characters, which leaves just the zero terminator in text_. A longer name
    // needs a larger array.
    std::memcpy(text_ + length_, part.data(), part.size());
    length_ += part.size();
  }

  // The keys are computed here rather than taken from the named list so that
  // construction allocates nothing.
  const Column& col = detection.set == InstructionSet::Avx2   ? avx2::column()
                      : detection.set == InstructionSet::Sse2 ? (detection.vex ? sse2::vex_column() : sse2::column())
                                                              : x86::column();
  static const uint8_t kYuvFormat[] = {5, 7, 8};
  const uint8_t shuffle_keys[4][2] = {{0, 4}, {1, 4}, {2, 4}, {4, 1}};
  for (size_t i = 0; i < kConversionCount; ++i) {
    size_t src = 0, dst = 0;
    if (i < 4) {
      src = shuffle_keys[i][0];
      dst = shuffle_keys[i][1];
    } else if (i < 40) {
      const size_t k = i - 4;
      src = k / 12;
      dst = kYuvFormat[(k / 4) % 3] + 4 * (k % 4);
    } else {
      const size_t k = i - 40;
      src = kYuvFormat[k / 16] + 4 * ((k / 4) % 4);
      dst = k % 4 + 1;
    }
    // Key pairs without a conversion keep their null pointer, which lookup reports to its caller.
    // Row 61 lands at 11 * 32 + 2 = 354.
    table_[src * 32 + dst] = col[i];
  }
}

namespace {

// 0 not built, 1 being built, 2 built.
std::atomic<uint8_t> g_state{0};
// Raw bytes, so no destructor runs at exit and references to the context stay valid through static
// destruction.
alignas(Context) unsigned char g_storage[sizeof(Context)];

}  // namespace

const Context& Context::widest() {
  static const Context context = [] {
    Detection detection = global().detection_;
    if (host_support().avx2_column) detection.set = InstructionSet::Avx2;
    return Context(detection);
  }();
  return context;
}

const Context& Context::global() {
  for (;;) {
    uint8_t state = g_state.load(std::memory_order_acquire);
    if (state == 2) break;
    if (state == 0) {
      uint8_t expected = 0;
      // One thread wins the step from 0 to 1 and builds; a loser loops, sees the new state and
      // waits. Construction must not throw or call global(), since a state stuck at 1 would leave
      // callers spinning forever.
      if (g_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        new (g_storage) Context(detect(host_probe()));
        // The release store pairs with the acquire loads, so a thread that reads 2 also sees the
        // finished table.
        g_state.store(2, std::memory_order_release);
        break;
      }
      continue;
    }
    while (g_state.load(std::memory_order_acquire) == 1) _mm_pause();
  }
  return *std::launder(reinterpret_cast<const Context*>(g_storage));
}

}  // namespace zul_color_primitives
