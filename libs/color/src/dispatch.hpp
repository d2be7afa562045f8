// Processor detection, the conversion list and the dispatch context.
#pragma once

#include "common.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace zul_color_primitives {

enum class CpuManufacturer : uint8_t { Intel, Amd, Unknown };
enum class InstructionSet : uint8_t { X86 = 0, Sse2 = 1, Avx2 = 2 };

std::string_view to_string(CpuManufacturer maker);
std::string_view to_string(InstructionSet set);

// What the processor offers, as the detection sees it.
struct CpuidRegs {
  uint32_t eax, ebx, ecx, edx;
};

// The processor queries the detection makes, replaceable in tests.
struct CpuProbe {
  CpuidRegs (*cpuid)(uint32_t leaf, uint32_t subleaf);
  // XCR0; only called when CPUID reports OSXSAVE.
  uint64_t (*xgetbv0)();
};

struct Detection {
  CpuManufacturer maker;
  InstructionSet set;
  // With the 128-bit column: its VEX build (the processor has AVX and the
  // operating system saves its state), else its legacy SSE build. Any
  // maker: the encoding changes no register width and no result.
  bool vex = false;
};

// The real processor.
CpuProbe host_probe();

// Picks the maker and the column. Intel and unknown makers get the AVX2
// column when leaf 7 exists, reports AVX2, and the operating system saves
// the AVX state (OSXSAVE with XMM and YMM enabled in XCR0); AMD never gets
// it. The 128-bit column needs SSE2, SSSE3 and SSE4.1, its VEX build AVX
// with the same operating-system support.
Detection detect(const CpuProbe& probe);

// Which columns the host can run, whatever its maker (tests and benchmarks
// call each column directly).
struct HostSupport {
  bool sse2_column;
  bool avx2_column;
  bool sse2_vex_column;
};
HostSupport host_support();

// One row of the conversion list: entry name, format keys and the cells
// (portable, 128-bit, 256-bit, and the 128-bit column's VEX build).
struct ConversionRow {
  const char* name;
  uint8_t src_key;
  uint8_t dst_key;
  Converter cells[4];
};

// The 88 rows, in the order of the columns.
const ConversionRow* conversion_list();
// The row of a name, or nullptr.
const ConversionRow* find_conversion(std::string_view name);

// Format key of a pixel format and colour space pair that passed the
// combination test.
constexpr uint32_t format_key(PixelFormat f, ColorSpace c) {
  const auto pf = static_cast<uint32_t>(f), cs = static_cast<uint32_t>(c);
  return pf <= 4 ? pf + 5 * cs : pf + 4 * cs - 4;
}

class Context {
 public:
  static constexpr size_t kTableSize = 21 * 32;

  // The process-wide context, built on first use.
  static const Context& global();
  // The context of the widest column this processor runs, whatever its
  // maker (the 256-bit column on an AMD processor with AVX2, else the
  // global context's column); built on first use. Every column gives the
  // same bytes, so a caller that measured this column faster on its own
  // work may take it.
  static const Context& widest();
  // Builds a context for a given detection result.
  explicit Context(Detection detection);

  Converter lookup(uint32_t src_key, uint32_t dst_key) const {
    if (src_key >= 32 || dst_key >= 32) return nullptr;
    const size_t index = static_cast<size_t>(src_key) * 32 + dst_key;
    return index < kTableSize ? table_[index] : nullptr;
  }
  Converter entry(size_t index) const { return index < kTableSize ? table_[index] : nullptr; }
  std::string_view description() const { return {text_, length_}; }
  const char* c_description() const { return text_; }
  InstructionSet instruction_set() const { return detection_.set; }
  bool vex() const { return detection_.set == InstructionSet::Sse2 && detection_.vex; }
  CpuManufacturer manufacturer() const { return detection_.maker; }

 private:
  char text_[48] = {};
  size_t length_ = 0;
  Converter table_[kTableSize] = {};
  Detection detection_;
};

}  // namespace zul_color_primitives
