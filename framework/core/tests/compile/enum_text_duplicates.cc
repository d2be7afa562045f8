// Compiled by ctest, not built: a table with a duplicate value or text must
// not compile (zul_enum_text_rejects_*), and without either it must
// (zul_enum_text_compiles), which shows the failure is the duplicate's.
#include <zul/core/enum_text.hpp>

enum class Light { Red, Amber };

constexpr auto kLightTexts = zul::enum_texts<Light>({
    {Light::Red, "red"},
    {Light::Amber, "amber"},
#if defined(DUPLICATE_VALUE)
    {Light::Red, "crimson"},
#elif defined(DUPLICATE_TEXT)
    {static_cast<Light>(7), "amber"},
#endif
});

int main() { return kLightTexts.text(Light::Red).size() == 3 ? 0 : 1; }
