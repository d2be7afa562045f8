// Processor capability probing over tables of identification values, the
// "ZIDUVUD_ia32cap" override grammar, version texts and the compatibility
// entry points.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <quzlc/crypto.h>
#include <quzlc/err.h>

#include "core/cpucap.h"

extern char **environ;

namespace {

// The unsigned 1 keeps bit(31) well defined. The argument has to be between 0 and 31.
constexpr uint32_t bit(int n) { return 1u << n; }

enum class Vendor { kIntel, kAmd, kOther };

// Holds the raw register values one pretended processor reports. The tests pass its address as the
// context of the two reader functions, so probing needs no particular hardware.
struct FakeCpu {
  Vendor vendor;
  // Highest leaf the processor claims to support, returned in EAX of leaf 0. Below 7 the two leaf
  // 7 fields must have no effect on the result.
  uint32_t max_leaf;
  uint32_t signature;  // leaf 1 EAX
  uint32_t ecx1, edx1;
  uint32_t ebx7, ecx7;
  // State components the operating system has enabled, as XGETBV returns them for index 0. Vector
  // features count only when their registers are saved here.
  uint64_t xcr0;
};

// Answers like the CPUID instruction, with out holding EAX, EBX, ECX and EDX in that order. Leaves
// that are not modelled read as zero.
void fake_cpuid(void *ctx, uint32_t leaf, uint32_t subleaf, uint32_t out[4]) {
  const auto *cpu = static_cast<const FakeCpu *>(ctx);
  out[0] = out[1] = out[2] = out[3] = 0;
  if (leaf == 0) {
    out[0] = cpu->max_leaf;
    if (cpu->vendor == Vendor::kIntel) {
      // CPUID spreads the vendor text over EBX, EDX and ECX in that order, hence the assignments
      // to 1, 3 and 2.
      out[1] = 0x756e6547, out[3] = 0x49656e69, out[2] = 0x6c65746e;
    } else if (cpu->vendor == Vendor::kAmd) {
      out[1] = 0x68747541, out[3] = 0x69746e65, out[2] = 0x444d4163;
    } else {
      out[1] = 0x746e6543, out[3] = 0x48727561, out[2] = 0x736c7561;
    }
  } else if (leaf == 1) {
    out[0] = cpu->signature;
    out[2] = cpu->ecx1;
    out[3] = cpu->edx1;
  } else if (leaf == 7 && subleaf == 0) {
    // A real processor answers leaf 7 only when it reports it; the probe must
    // not read it otherwise, so return garbage to catch that.
    if (cpu->max_leaf < 7) {
      out[1] = out[2] = 0xffffffff;
    } else {
      out[1] = cpu->ebx7;
      out[2] = cpu->ecx7;
    }
  }
}

// Only register 0 is modelled, so a read of any other index fails the running test.
uint64_t fake_xgetbv(void *ctx, uint32_t index) {
  EXPECT_EQ(index, 0u);
  return static_cast<const FakeCpu *>(ctx)->xcr0;
}

quzlc::CpuidSource source_for(const FakeCpu &cpu) {
  // The cast only satisfies the untyped context pointer, as both readers treat it as const. The
  // source keeps the address, so the FakeCpu must outlive it.
  return {fake_cpuid, fake_xgetbv, const_cast<FakeCpu *>(&cpu)};
}

// A recent desktop processor: SSE through AVX2, AES-NI, CLMUL, SHA, ADX, and
// AVX-512 announced in leaf 7. Leaf 1 ECX also carries bit 11 and EDX bits
// 20, 28 and 30 so that their adjustment shows.
constexpr uint32_t kEcx1 = bit(0) | bit(1) | bit(9) | bit(11) | bit(12) | bit(19) | bit(20) |
                           bit(22) | bit(25) | bit(26) | bit(27) | bit(28) | bit(30);
// Bits 20, 28 and 30 are set on input so that a probe passing EDX through unchanged would be
// caught for every vendor.
constexpr uint32_t kEdx1 = bit(0) | bit(20) | bit(23) | bit(24) | bit(25) | bit(26) | bit(28) |
                           bit(30);
// Holds the AVX-512 bits 16, 17, 21, 30 and 31 next to ones such as bit 8 that do not depend on
// saved vector state, so the rows show which are dropped and which stay.
constexpr uint32_t kEbx7 = bit(3) | bit(5) | bit(8) | bit(16) | bit(17) | bit(19) | bit(21) |
                           bit(29) | bit(30) | bit(31);
constexpr uint32_t kEcx7 = bit(6) | bit(9) | bit(10);
// Leaf 1 bits that fall when the operating system does not save the ymm registers, among them AVX
// (28) and FMA (12).
constexpr uint32_t kNoVectorStateEcx = bit(11) | bit(12) | bit(28);
// The leaf 7 counterpart: AVX2 (5) goes together with the AVX-512 bits.
constexpr uint32_t kNoVectorStateEbx7 = bit(5) | bit(16) | bit(17) | bit(21) | bit(30) | bit(31);
// Without the AVX-512 state the AVX-512 bits the library reads go too.
constexpr uint32_t kNoAvx512StateEbx7 = bit(16) | bit(17) | bit(21) | bit(30) | bit(31);
// Bit 6 needs the AVX-512 state. Bits 9 and 10 are the VAES and VPCLMULQDQ ones and remain.
constexpr uint32_t kNoAvx512StateEcx7 = bit(6);

struct ProbeCase {
  const char *name;
  FakeCpu cpu;
  // The expected vector, in the order leaf 1 EDX, leaf 1 ECX, leaf 7 EBX, leaf 7 ECX.
  uint32_t want[4];
};

// Bits 20, 28 and 30 are cleared first and then rebuilt: 28 is set for every vendor, 30 marks
// Intel, and 20 stays clear.
const uint32_t kWord0Intel = (kEdx1 & ~(bit(20) | bit(28) | bit(30))) | bit(28) | bit(30);
const uint32_t kWord0Other = (kEdx1 & ~(bit(20) | bit(28) | bit(30))) | bit(28);

// Most rows share the same feature words, so differences come from vendor, signature or saved
// state. In XCR0, bit 1 is SSE, bit 2 AVX and bits 5 to 7 AVX-512: 0xe7 has all, 0x7 lacks
// AVX-512, 0x3 lacks AVX too, and 0x5 has AVX without SSE. The AMD family is the base family plus
// the extended one, so 0x00800f12 gives 0xf + 0x8 = 0x17.
const ProbeCase kProbeCases[] = {
    {"intel with os vector state",
     {Vendor::kIntel, 0x16, 0x000906ea, kEcx1, kEdx1, kEbx7, kEcx7, 0xe7},
     {kWord0Intel, kEcx1 & ~bit(11), kEbx7 & ~bit(16), kEcx7}},
    {"intel without osxsave",
     {Vendor::kIntel, 0x16, 0x000906ea, kEcx1 & ~bit(27), kEdx1, kEbx7, kEcx7, 0xe7},
     {kWord0Intel, kEcx1 & ~bit(27) & ~kNoVectorStateEcx, kEbx7 & ~kNoVectorStateEbx7, kEcx7 & ~kNoAvx512StateEcx7}},
    {"intel with avx state disabled by the os",
     {Vendor::kIntel, 0x16, 0x000906ea, kEcx1, kEdx1, kEbx7, kEcx7, 0x3},
     {kWord0Intel, kEcx1 & ~kNoVectorStateEcx, kEbx7 & ~kNoVectorStateEbx7, kEcx7 & ~kNoAvx512StateEcx7}},
    // AVX state saved but not the opmask and zmm registers (an operating
    // system or hypervisor that leaves AVX-512 off): the AVX-512 bits go, the
    // AVX and AVX2 ones and VAES/VPCLMULQDQ (usable on ymm registers) stay.
    {"intel with avx-512 state disabled by the os",
     {Vendor::kIntel, 0x16, 0x000906ea, kEcx1, kEdx1, kEbx7, kEcx7, 0x7},
     {kWord0Intel, kEcx1 & ~bit(11), kEbx7 & ~kNoAvx512StateEbx7, kEcx7 & ~kNoAvx512StateEcx7}},
    {"amd with only the opmask state saved",
     {Vendor::kAmd, 0x10, 0x00a00f11, kEcx1, kEdx1, kEbx7, kEcx7, 0x27},
     {kWord0Other, kEcx1 & ~bit(11), kEbx7 & ~kNoAvx512StateEbx7, kEcx7 & ~kNoAvx512StateEcx7}},
    {"intel with sse state disabled by the os",
     {Vendor::kIntel, 0x16, 0x000906ea, kEcx1, kEdx1, kEbx7, kEcx7, 0x5},
     {kWord0Intel, kEcx1 & ~kNoVectorStateEcx, kEbx7 & ~kNoVectorStateEbx7, kEcx7 & ~kNoAvx512StateEcx7}},
    {"intel knights landing loses xsave and adx",
     {Vendor::kIntel, 0x0d, 0x00050671, kEcx1, kEdx1, kEbx7, kEcx7, 0xe7},
     {kWord0Intel, kEcx1 & ~bit(11) & ~bit(26), kEbx7 & ~bit(16) & ~bit(19), kEcx7}},
    {"intel signature 0x80650 loses xsave",
     {Vendor::kIntel, 0x0d, 0x00080655, kEcx1, kEdx1, kEbx7, kEcx7, 0xe7},
     {kWord0Intel, kEcx1 & ~bit(11) & ~bit(26), kEbx7 & ~bit(16) & ~bit(19), kEcx7}},
    {"amd family 0x17 loses rdrand",
     {Vendor::kAmd, 0x0d, 0x00800f12, kEcx1, kEdx1, kEbx7, kEcx7, 0xe7},
     {kWord0Other, kEcx1 & ~bit(11) & ~bit(30), kEbx7 & ~bit(16), kEcx7}},
    {"amd family 0x19 keeps rdrand",
     {Vendor::kAmd, 0x10, 0x00a00f11, kEcx1, kEdx1, kEbx7, kEcx7, 0xe7},
     {kWord0Other, kEcx1 & ~bit(11), kEbx7 & ~bit(16), kEcx7}},
    {"amd family 0x18 keeps rdrand",
     {Vendor::kAmd, 0x10, 0x00900f01, kEcx1, kEdx1, kEbx7, kEcx7, 0xe7},
     {kWord0Other, kEcx1 & ~bit(11), kEbx7 & ~bit(16), kEcx7}},
    {"amd family 0x10 loses rdrand",
     {Vendor::kAmd, 0x06, 0x00100f22, kEcx1, kEdx1, 0, 0, 0xe7},
     {kWord0Other, kEcx1 & ~bit(11) & ~bit(30), 0, 0}},
    {"other vendor with the intel signature keeps xsave",
     {Vendor::kOther, 0x0d, 0x00050671, kEcx1, kEdx1, kEbx7, kEcx7, 0xe7},
     {kWord0Other, kEcx1 & ~bit(11), kEbx7 & ~bit(16), kEcx7}},
    {"highest leaf below 7",
     {Vendor::kIntel, 0x06, 0x000206a7, kEcx1, kEdx1, kEbx7, kEcx7, 0x7},
     {kWord0Intel, kEcx1 & ~bit(11), 0, 0}},
};

TEST(CpuProbeTest, TableOfProcessors) {
  for (const auto &c : kProbeCases) {
    SCOPED_TRACE(c.name);
    uint32_t got[4];
    quzlc::cpuid_probe(source_for(c.cpu), got);
    for (int w = 0; w < 4; w++) EXPECT_EQ(got[w], c.want[w]) << "word " << w;
    // Checked apart from the expected words, so that a wrong table row could not let the bit
    // through.
    EXPECT_EQ(got[2] & bit(16), 0u) << "AVX512F must never be set";
  }
}

// Each setup starts again from the source, so an override does not carry over into the next call.
// The vector is global and keeps the last result.
TEST(CpuProbeTest, SetupStoresVectorAndAppliesOverride) {
  const FakeCpu cpu = kProbeCases[0].cpu;
  // Lowered first, so that the check for 1 below proves that the setup raised it and not the
  // constructor at load time.
  ZIDUVUD_cpucap_initialized = 0;
  quzlc::cpuid_setup_from(source_for(cpu), nullptr);
  EXPECT_EQ(ZIDUVUD_cpucap_initialized, 1);
  EXPECT_TRUE(quzlc::cpu_has_aesni());
  EXPECT_TRUE(quzlc::cpu_has_avx2());
  EXPECT_TRUE(quzlc::cpu_is_intel());
  EXPECT_FALSE(quzlc::cpu_has_avx512f());

  // The number covers two words. Bit 57 is bit 25 of word 1, which is AES-NI, and the low half is
  // zero, so word 0 must not change.
  quzlc::cpuid_setup_from(source_for(cpu), "~0x200000000000000");
  EXPECT_FALSE(quzlc::cpu_has_aesni());
  EXPECT_EQ(ZIDUVUD_ia32cap_P[0], kWord0Intel);

  // The same bit position in the low half touches word 0 only, and AES-NI is back.
  quzlc::cpuid_setup_from(source_for(cpu), "~0x2000000");
  EXPECT_TRUE(quzlc::cpu_has_aesni());
  EXPECT_EQ(ZIDUVUD_ia32cap_P[0], kWord0Intel & ~bit(25));

  // The part after the colon applies to words 2 and 3. The first part clears nothing, while 0x20
  // is bit 5 of word 2 and removes AVX2 but leaves BMI2.
  quzlc::cpuid_setup_from(source_for(cpu), "~0:~0x20");
  EXPECT_EQ(ZIDUVUD_ia32cap_P[0], kWord0Intel);
  EXPECT_EQ(ZIDUVUD_ia32cap_P[1], kEcx1 & ~bit(11));
  EXPECT_FALSE(quzlc::cpu_has_avx2());
  EXPECT_TRUE(quzlc::cpu_has_bmi2());
}

// One side of an override and the pair of words it edits. The low 32 bits of the number go with
// the first word, the high 32 with the second.
struct EnvCase {
  const char *text;
  uint32_t start[2];
  uint32_t want[2];
};

TEST(CpuOverrideTest, Grammar) {
  // A leading ~ clears bits, | adds them, and a bare number replaces both words. For example,
  // 0x300000001 splits into 1 and 3, and both must already be present in the starting words. The
  // decimal 33554432 is bit 25, so clearing it turns 0xffffffff into 0xfdffffff.
  const EnvCase cases[] = {
      // Clearing never checks.
      {"~0x200000000000000", {0xffffffff, 0xffffffff}, {0xffffffff, 0xfdffffff}},
      {"~33554432", {0xffffffff, 0}, {0xfdffffff, 0}},
      {"~0x0", {5, 6}, {5, 6}},
      // Replace and add re-state present bits.
      {"0x300000001", {0xff, 0xff}, {1, 3}},
      {"|0x300000001", {0xf1, 0x7}, {0xf1, 0x7}},
      {"17", {0xff, 0}, {17, 0}},
      // Bit 30 of the low word is exempt from the check.
      {"|0x40000000", {1, 0}, {0x40000001, 0}},
      // No number: unchanged.
      {"~", {3, 4}, {3, 4}},
      {"|xyz", {3, 4}, {3, 4}},
      {"", {3, 4}, {3, 4}},
      {":|0x10000", {3, 4}, {3, 4}},
      {"0X10", {3, 4}, {0, 0}},  // decimal 0, then stops at X
      // Reading stops at the first non-digit.
      {"~0x1:~0x20", {3, 4}, {2, 4}},
      {"|1zz", {3, 4}, {3, 4}},
      // An all-zero pair (no leaf 7) can only be re-stated as zero.
      {"0", {0, 0}, {0, 0}},
      {"|0x40000000", {0, 0}, {0x40000000, 0}},
      // Uppercase hexadecimal digits.
      {"~0xFF", {0x1ff, 0}, {0x100, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // handle_cpu_env edits its argument in place, so it gets a copy of the constant row.
    uint32_t words[2] = {c.start[0], c.start[1]};
    quzlc::handle_cpu_env(words, c.text);
    EXPECT_EQ(words[0], c.want[0]);
    EXPECT_EQ(words[1], c.want[1]);
  }
}

TEST(CpuOverrideDeathTest, RequestingAbsentCapabilityAborts) {
  const FakeCpu cpu = kProbeCases[0].cpu;
  // This is what the message must report as found. Bit 16 is always masked out of word 2, so
  // asking for 0x10000 has to abort even though the fake processor announces it.
  const uint32_t word2 = kEbx7 & ~bit(16);
  char expected[200];
  // The text is used as a regular expression, which is why the full stop is escaped.
  snprintf(expected, sizeof(expected),
           "Fatal Error: HW capability found: 0x%02X 0x%02X, but HW capability requested: "
           "0x%02X 0x%02X\\.",
           word2, kEcx7, 0x10000u, 0u);
  EXPECT_DEATH(quzlc::cpuid_setup_from(source_for(cpu), ":|0x10000"), expected);

  // A processor without leaf 7 cannot be given leaf 7 features.
  FakeCpu old_cpu = cpu;
  // With leaf 7 out of reach words 2 and 3 are zero, so any request for them, such as AVX2 with
  // 0x20, is for something absent.
  old_cpu.max_leaf = 6;
  EXPECT_DEATH(quzlc::cpuid_setup_from(source_for(old_cpu), ":|0x20"),
               "HW capability found: 0x00 0x00, but HW capability requested: 0x20 0x00");

  // The number splits into 0 for the low word and 1 for the high one, and bit 0 of the high word
  // is missing. The anchors make sure that nothing else is printed.
  uint32_t words[2] = {0x1, 0x0};
  EXPECT_DEATH(quzlc::handle_cpu_env(words, "0x100000000"),
               "^Fatal Error: HW capability found: 0x01 0x00, but HW capability requested: "
               "0x00 0x01\\.\n$");
}

// The constructor applies the override from the environment before main():
// re-run this program with the variable set and check the vector there.
TEST(CpuLoadTimeTest, EnvironmentOverrideAtLoad) {
  // This branch runs in the child only. It checks the vector the constructor left and returns,
  // which also keeps the child from spawning another one.
  if (getenv("QUZLC_TEST_CHILD") != nullptr) {
    EXPECT_FALSE(quzlc::cpu_has_aesni());
    EXPECT_EQ(ZIDUVUD_cpucap_initialized, 1);
    return;
  }
  char self[4096];
  // readlink does not terminate its result, so one byte is held back for the zero written below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // Limits the child to this one test. The arguments and the environment are writable arrays
  // because posix_spawn takes them as non-const char pointers.
  char filter[] = "--gtest_filter=CpuLoadTimeTest.EnvironmentOverrideAtLoad";
  char *argv[] = {self, filter, nullptr};
  char env1[] = "ZIDUVUD_ia32cap=~0x200000000000000";
  char env2[] = "QUZLC_TEST_CHILD=1";
  // Replaces the whole environment, so the child sees these two variables and nothing inherited.
  char *envp[] = {env1, env2, nullptr};
  pid_t pid;
  // posix_spawn returns an error number and not -1, so 0 is the only success.
  ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status means something only after a normal exit. A child killed by a signal is caught
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The vector is shared by the whole process and the setup test above overwrites it. These bits
// hold for the real processor as well as for the fake one left there, so the order of the tests
// does not matter.
TEST(CpuLoadTimeTest, HardwareProbeRanAtLoad) {
  EXPECT_EQ(ZIDUVUD_cpucap_initialized, 1);
  EXPECT_NE(ZIDUVUD_ia32cap_P[0] & bit(28), 0u);
  EXPECT_EQ(ZIDUVUD_ia32cap_P[2] & bit(16), 0u);
  EXPECT_EQ(ZIDUVUD_ia32cap_P[1] & bit(11), 0u);
  // Every x86-64 processor has SSE2 (word 0 bit 26).
  EXPECT_NE(ZIDUVUD_ia32cap_P[0] & bit(26), 0u);
}

// Selectors outside 0 to 4 give a fixed text and not null, so callers can print the result without
// a check.
TEST(VersionTest, TextsAndNumbers) {
  EXPECT_STREQ(ZiduVUD_version(0), "QUZ-LC 5.12.0");
  EXPECT_STREQ(ZiduVUD_version(1), "compiler: n/a");
  EXPECT_STREQ(ZiduVUD_version(2), "built on: n/a");
  EXPECT_STREQ(ZiduVUD_version(3), "platform: n/a");
  EXPECT_STREQ(ZiduVUD_version(4), "ZIDUVUDDIR: n/a");
  EXPECT_STREQ(ZiduVUD_version(5), "not available");
  EXPECT_STREQ(SSLeay_version(0xffffffffu), "not available");
  EXPECT_EQ(ZiduVUD_version_num(), 0x1010107fu);
  EXPECT_EQ(SSLeay(), 0x1010107fu);
  EXPECT_EQ(quzlc_api_version_num(), 37);
  EXPECT_STREQ(quzlc_version_string(), "QUZ-LC 5.12.0");
  EXPECT_EQ(CRYPTO_is_confidential_build(), 0);
  EXPECT_EQ(CRYPTO_has_asm(), 1);
  EXPECT_EQ(ZIDUVUD_init_crypto(0, nullptr), 1);
  EXPECT_EQ(CRYPTO_malloc_init(), 1);
  EXPECT_EQ(ZIDUVUD_malloc_init(), 1);
  EXPECT_EQ(ENGINE_register_all_complete(), 1);
}

TEST(EngineTest, MethodsAndNullEngine) {
  ERR_clear_error();
  ENGINE *e = ENGINE_new();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ENGINE_get_RSA(e), nullptr);
  EXPECT_EQ(ENGINE_get_EC(e), nullptr);
  // Only the addresses are stored and compared, so plain ints can serve as method tables.
  int rsa = 1, ec = 2;
  EXPECT_EQ(ENGINE_set_RSA(e, &rsa), 1);
  EXPECT_EQ(ENGINE_set_EC(e, &ec), 1);
  EXPECT_EQ(ENGINE_get_RSA(e), &rsa);
  EXPECT_EQ(ENGINE_get_EC(e), &ec);
  EXPECT_EQ(ENGINE_free(e), 1);
  // The calls so far, freeing included, must not have queued anything, or the checks below would
  // read an older error first.
  EXPECT_EQ(ERR_peek_error(), 0u);

  // Setters refuse a null engine with 0 and queue library 22, reason 67, a null parameter. Each
  // ERR_get_error removes that entry, so the next check sees its own. The getters just return
  // null.
  EXPECT_EQ(ENGINE_set_RSA(nullptr, &rsa), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(22, 67));
  EXPECT_EQ(ENGINE_set_EC(nullptr, &ec), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(22, 67));
  EXPECT_EQ(ENGINE_get_RSA(nullptr), nullptr);
  EXPECT_EQ(ENGINE_get_EC(nullptr), nullptr);
}

}  // namespace
