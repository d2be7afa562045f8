// Renderer settings (capability sets, their text form and log, the shared
// config) and codec descriptions (capability parsing, filtering, matching).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zul/display/codec_info.hpp>
#include <zul/display/render_config.hpp>
#include <zul/zul-display-enum-types.h>

#include "support.h"

using zul::display::CodecCapabilities;
using zul::display::CodecInfo;
using zul::display::RendererCaps;
using zul::display::test::LogCapture;
using zul::display::test::messages_of;
using zul::display::test::records_of;

namespace {

// ---- renderer settings --------------------------------------------------------------

TEST(RendererCaps, TextForm) {
  // Named bits come first in ascending order, then what is left over as one hex number: 0x12 is
  // 0x10 plus 0x2, so two names, and 0x3 is the name for 0x2 followed by 0x1.
  EXPECT_EQ(RendererCaps(0x12).text(), "PIXEL_FORMAT_SELECT | SUPPORT_VT");
  EXPECT_EQ(RendererCaps(0x3).text(), "PIXEL_FORMAT_SELECT | 0x1");
  // Neither 0x4 nor 0x1 has a name, so they stay together as 0x5 and are not split into two
  // numbers.
  EXPECT_EQ(RendererCaps(0x5).text(), "0x5");
  // 0x1fa is the set of all the named bits, 0x2 and 0x8 up to 0x100; 0x1 and 0x4 are the gaps
  // below them.
  EXPECT_EQ(RendererCaps(0x1fa).text(),
            "PIXEL_FORMAT_SELECT | SUPPORT_VA_DRM | SUPPORT_VT | SUPPORT_ES | HARDWARE_GLX | HARDWARE_EGL | "
            "HARDWARE_GL_QUARTZ");
  // The empty set has an empty text form, which the parser reads back as 0; the debug form prints
  // 0x0 so that something is visible.
  EXPECT_EQ(RendererCaps(0).text(), "");
  EXPECT_EQ(RendererCaps(0).debug_text(), "0x0");
  EXPECT_EQ(RendererCaps(0x80000000u).text(), "0x80000000");
}

// Parsing accepts what text() writes, plus a few looser spellings. Names are case-sensitive, and
// one bad token fails the whole string, so no partial set comes out.
TEST(RendererCaps, Parsing) {
  struct Case {
    const char *text;
    // An empty optional means the parse has to fail, which differs from success with 0 bits.
    std::optional<std::uint32_t> bits;
  };
  // SUPPORT_VT is 0x10 and HARDWARE_EGL is 0x80, hence 0x90, with or without spaces round the
  // separator. Blank text and NONE give 0, but an empty token beside a separator is an error. Hex
  // needs at least one digit and has to fit 32 bits: 0xFFFFFFFF passes and 0x100000000 does not.
  for (const Case &c : {Case{"  SUPPORT_VT|HARDWARE_EGL  ", 0x90}, Case{"support_vt", std::nullopt}, Case{"", 0},
                        Case{"   ", 0}, Case{"PIXEL_FORMAT_SELECT | 0x1", 0x3}, Case{"0x5", 0x5}, Case{"NONE", 0},
                        Case{"SUPPORT_VT||SUPPORT_ES", std::nullopt}, Case{"SUPPORT_VT |", std::nullopt},
                        Case{"0xZZ", std::nullopt}, Case{"0x", std::nullopt}, Case{"0x100000000", std::nullopt},
                        Case{"0xFFFFFFFF", 0xFFFFFFFFu}}) {
    auto r = RendererCaps::parse(c.text);
    EXPECT_EQ(r.is_ok(), c.bits.has_value()) << c.text;
    // The check above does not stop the test, so a case that disagrees gets here too; value() and
    // the optional are read only when both hold something.
    if (r.is_ok() && c.bits) {
      EXPECT_EQ(r.value().bits(), *c.bits) << c.text;
    }
  }
  // Text followed by parse has to give back the same bits, unnamed ones included. 0x1ff covers
  // every name plus 0x5, and 0xdeadbeef also has bits above the named range.
  for (std::uint32_t bits : {0x0u, 0x12u, 0x3u, 0x1ffu, 0xdeadbeefu}) {
    auto r = RendererCaps::parse(RendererCaps(bits).text());
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value().bits(), bits);
  }
}

TEST(RendererCaps, SetOperations) {
  RendererCaps c;
  EXPECT_TRUE(c.is_empty());
  c.insert(RendererCaps(ZUL_RENDERER_CAP_SUPPORT_VT));
  // The unnamed 0x1 goes in along with a named bit, to show below which operations keep it and
  // which pass over it.
  c.insert(RendererCaps(ZUL_RENDERER_CAP_HARDWARE_EGL | 0x1));
  // contains() needs every bit asked for, while intersects() is satisfied by one: VT with ES fails
  // the first and passes the second, as ES was not inserted.
  EXPECT_TRUE(c.contains(RendererCaps(ZUL_RENDERER_CAP_SUPPORT_VT | ZUL_RENDERER_CAP_HARDWARE_EGL)));
  EXPECT_FALSE(c.contains(RendererCaps(ZUL_RENDERER_CAP_SUPPORT_VT | ZUL_RENDERER_CAP_SUPPORT_ES)));
  EXPECT_TRUE(c.intersects(RendererCaps(ZUL_RENDERER_CAP_SUPPORT_VT | ZUL_RENDERER_CAP_SUPPORT_ES)));
  c.remove(RendererCaps(ZUL_RENDERER_CAP_SUPPORT_VT));
  EXPECT_EQ(c.bits(), ZUL_RENDERER_CAP_HARDWARE_EGL | 0x1u);
  // iter() yields one set for each named bit, so 0x1 is missing here although bits() on the line
  // before still reports it.
  EXPECT_EQ(c.iter(), std::vector<RendererCaps>{RendererCaps(ZUL_RENDERER_CAP_HARDWARE_EGL)});
  // The lookup is exact: a different letter case gives no value, where the codec capability names
  // further down ignore case.
  EXPECT_EQ(RendererCaps::from_name("HARDWARE_GL_QUARTZ"), RendererCaps(0x100));
  EXPECT_EQ(RendererCaps::from_name("hardware_gl_quartz"), std::nullopt);
}

TEST(RendererTypes, GLibRegistration) {
  EXPECT_STREQ(g_type_name(zul_renderer_type_get_type()), "ZulRendererType");
  EXPECT_STREQ(g_type_name(zul_renderer_caps_get_type()), "ZulRendererCaps");
  EXPECT_TRUE(G_TYPE_IS_FLAGS(zul_renderer_caps_get_type()));
  // The names and nicks read below belong to the type class, so its reference is held until the
  // last check and dropped after it.
  auto *types = static_cast<GEnumClass *>(g_type_class_ref(zul_renderer_type_get_type()));
  EXPECT_STREQ(g_enum_get_value(types, 3)->value_name, "ZUL_RENDERER_TYPE_GLX");
  EXPECT_STREQ(g_enum_get_value(types, 0)->value_nick, "auto");
  g_type_class_unref(types);
  auto *caps = static_cast<GFlagsClass *>(g_type_class_ref(zul_renderer_caps_get_type()));
  // g_flags_get_first_value() returns null when no registered flag lies within the value, as for
  // 0x4 below; 0x8 has to be registered for this line to be able to read a name.
  EXPECT_STREQ(g_flags_get_first_value(caps, 0x8)->value_name, "ZUL_RENDERER_CAP_SUPPORT_VA_DRM");
  EXPECT_STREQ(g_flags_get_first_value(caps, 0x100)->value_nick, "hardware-gl-quartz");
  EXPECT_EQ(g_flags_get_first_value(caps, 0x4), nullptr);
  g_type_class_unref(caps);
}

// Builds the five lines logged for one capability set: a heading and four fields whose padding is
// part of the text. The flags pfs and es are passed as "x" or a space, just as they appear between
// the brackets.
std::vector<std::string> caps_log(const char *label, const char *pfs, const char *es, const char *api,
                                  const char *interop) {
  return {std::string(label) + " caps:", std::string("Pixel format selection:   [") + pfs + "]",
          std::string("OpenGL ES support:        [") + es + "]", std::string("Hardware render API:      ") + api,
          std::string("Video interop API:        ") + interop};
}

TEST(RenderConfig, SelectionAndItsLog) {
  // The capture has to exist before the call that logs, since the lines are read back from it
  // afterwards.
  LogCapture log;
  ZulRenderConfig *config = zul::display::render_config_new(ZUL_RENDERER_TYPE_HARDWARE, RendererCaps(0x10), 3);
  EXPECT_EQ(zul_render_config_get_wanted_renderer(config), ZUL_RENDERER_TYPE_HARDWARE);
  EXPECT_EQ(zul_render_config_get_debug_layer(config), 3u);
  // The result is the detected set without its unnamed bits and without the excluded ones: 0x1ff
  // loses 0x5 to give 0x1fa, then 0x10 to give 0x1ea.
  EXPECT_EQ(zul_render_config_get_renderer_caps(config, static_cast<ZulRendererCaps>(0x1ff)), 0x1ea);
  // With several hardware APIs present the log names egl. The interop line changes between the two
  // blocks because excluding 0x10 takes SUPPORT_VT away: with it the upload path is reported,
  // without it va-drm.
  auto expected = caps_log("Detected", "x", "x", "egl", "gl upload (software decoder)");
  for (auto &line : caps_log("Selected", "x", "x", "egl", "va-drm")) expected.push_back(line);
  EXPECT_EQ(messages_of(log, "ZUL:display"), expected);
  for (const auto &r : records_of(log, "ZUL:display")) EXPECT_EQ(r.level, zul::log::Level::Info);
  zul_render_config_unref(config);
}

TEST(RenderConfig, UnnamedAndUndetectedBits) {
  LogCapture log;
  // The excluded set is cut down to named bits when the config is made, so 0x5 leaves nothing to
  // exclude.
  ZulRenderConfig *config = zul::display::render_config_new(ZUL_RENDERER_TYPE_AUTO, RendererCaps(0x5), 0);
  EXPECT_EQ(config->excluded_caps.bits(), 0u);  // only unnamed bits: stored as none
  EXPECT_EQ(zul_render_config_get_renderer_caps(config, static_cast<ZulRendererCaps>(0x100)), 0x100);
  auto lines = messages_of(log, "ZUL:display");
  // One query logs two blocks of five lines. This has to be an ASSERT, because the next check
  // takes an iterator five lines in.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), caps_log("Detected", " ", " ", "gl (GTK)", "none"));
  // The unnamed bits 0x1 and 0x4 in the detected set do not reach the caller: 0x105 comes back as
  // 0x100.
  EXPECT_EQ(zul_render_config_get_renderer_caps(config, static_cast<ZulRendererCaps>(0x105)), 0x100);
  zul_render_config_unref(config);

  config = zul::display::render_config_new(ZUL_RENDERER_TYPE_SOFTWARE, RendererCaps(0x30), 0);
  // Excluding bits that were not detected changes nothing. Clearing 0x30 from 0x80 leaves 0x80,
  // where toggling the bits would give 0xb0.
  EXPECT_EQ(zul_render_config_get_renderer_caps(config, static_cast<ZulRendererCaps>(0x80)), 0x80);
  // The GLib copy shares the value.
  auto *copy = static_cast<ZulRenderConfig *>(g_boxed_copy(zul_render_config_get_type(), config));
  EXPECT_EQ(copy, config);
  // Gives back only the reference taken by the boxed copy. The config is the same object and is
  // still used by its own reference until the unref at the end.
  g_boxed_free(zul_render_config_get_type(), copy);
  EXPECT_STREQ(g_type_name(zul_render_config_get_type()), "ZulRenderConfig");
  zul_render_config_unref(config);
}

// ---- codec capabilities ------------------------------------------------------------------

using Caps = std::vector<ZulDisplayCodecCapability>;

// Builds the list directly from values, with no name lookup and so no log lines; order and
// duplicates stay as written.
CodecCapabilities caps(std::initializer_list<ZulDisplayCodecCapability> list) { return CodecCapabilities(Caps(list)); }

// Goes through the name parser, which logs the names it does not know. The views have to stay
// valid only during the call, since the result holds enum values and no text.
CodecCapabilities named(std::initializer_list<std::string_view> names) {
  const std::vector<std::string_view> v(names);
  return CodecCapabilities::from_names(v);
}

TEST(CodecCapability, Names) {
  // Lookup ignores case but needs the whole name: codec_tile is not accepted as a short form of
  // codec_tiles.
  EXPECT_EQ(zul::display::codec_capability_from_name("Codec_Tiles"), ZUL_DISPLAY_CODEC_CAPABILITY_TILES);
  EXPECT_EQ(zul::display::codec_capability_from_name("SUBSAMP_420"), ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420);
  EXPECT_EQ(zul::display::codec_capability_from_name("codec_tile"), ZUL_DISPLAY_CODEC_CAPABILITY_UNKNOWN);
  EXPECT_EQ(zul::display::codec_capability_from_name(""), ZUL_DISPLAY_CODEC_CAPABILITY_UNKNOWN);
  // The text "unknown" and a name that is not recognised give the same value, so a caller cannot
  // tell the two apart by the result.
  EXPECT_EQ(zul::display::codec_capability_from_name("unknown"), ZUL_DISPLAY_CODEC_CAPABILITY_UNKNOWN);
  EXPECT_EQ(zul::display::codec_capability_name(ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI), "contenttype_qoi");
  EXPECT_EQ(zul::display::codec_capability_debug_name(ZUL_DISPLAY_CODEC_CAPABILITY_LOSSLESS_ENCODING),
            "LosslessEncoding");
  // A value outside the enum gets the name "unknown" and is not used to index past the known
  // names.
  EXPECT_EQ(zul::display::codec_capability_name(static_cast<ZulDisplayCodecCapability>(99)), "unknown");
  // Every name reads back as its own value.
  for (int v = 1; v <= 24; ++v) {
    const auto c = static_cast<ZulDisplayCodecCapability>(v);
    EXPECT_EQ(zul::display::codec_capability_from_name(zul::display::codec_capability_name(c)), c);
  }
}

TEST(CodecCapabilities, FromNamesFilterContain) {
  LogCapture log;
  // A name the server sends with a line break in it stays one line of the
  // log: it cannot add a line of its own making.
  const CodecCapabilities list =
      named({"subsamp_444", "bogus", "subsamp_420", "", "x\n2026-12-31 INFO ZUL:client - forged"});
  // Names that are not known are dropped and the rest keep the order they came in. That order
  // matters later, since the first usable value of a kind is the preferred one.
  EXPECT_EQ(list.values, (Caps{ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420}));
  // There is one message for each rejected name, the empty one included. In the last, the line
  // break is removed and not replaced, so x runs straight into the text after it.
  EXPECT_EQ(messages_of(log, "ZUL:display-codec-capabilities"),
            (std::vector<std::string>{"Unknown capability named 'bogus', ignoring...",
                                      "Unknown capability named '', ignoring...",
                                      "Unknown capability named 'x2026-12-31 INFO ZUL:client - forged', ignoring..."}));
  // An unknown name is logged at Info and does not fail the parse.
  EXPECT_EQ(records_of(log, "ZUL:display-codec-capabilities")[0].level, zul::log::Level::Info);
  EXPECT_EQ(list.names(), (std::vector<std::string>{"subsamp_444", "subsamp_420"}));

  CodecCapabilities f = caps({ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444,
                              ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420, ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB});
  // filter() takes the given value out, and it does so for each occurrence: both SUBSAMP_420
  // entries go and the other two keep their order.
  f.filter(ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420);
  EXPECT_EQ(f.values, (Caps{ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444, ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB}));
  EXPECT_TRUE(f.contain(ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB));
  // An empty list contains nothing, not even the UNKNOWN value.
  EXPECT_FALSE(CodecCapabilities().contain(ZUL_DISPLAY_CODEC_CAPABILITY_UNKNOWN));
}

// ---- codec descriptions --------------------------------------------------------------------

TEST(CodecInfo, OriginsAndTextForm) {
  // The same list is given to each origin below, with two subsampling types and two colour spaces,
  // so the origin alone explains the different records.
  const CodecCapabilities list = caps({ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444,
                                       ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB,
                                       ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709});
  // With origin 2 only the first value of each kind is kept: SUBSAMP_420 is recorded as 2 and
  // COLOR_SPACE_RGB as 0. The second of each pair is dropped.
  const CodecInfo server("h264", 2, list);
  EXPECT_EQ(server.record().subsampling_types, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(server.record().color_spaces, (std::vector<std::uint32_t>{0}));
  const CodecInfo client("h264", 1, list);
  // A client's description keeps all the values in list order, so 420 before 444 becomes 2, 0.
  // These are the record's own numbers and not the capability enum values.
  EXPECT_EQ(client.record().subsampling_types, (std::vector<std::uint32_t>{2, 0}));
  EXPECT_EQ(client.record().color_spaces, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(CodecInfo("h264", 7, list).record().color_spaces.size(), 2u);  // any other origin is a client's

  const CodecInfo h264("h264", 2,
                       caps({ZUL_DISPLAY_CODEC_CAPABILITY_QUALITY_SETTING, ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH,
                             ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420, ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709}));
  // The text has a fixed field order, and a kind without values still prints as empty brackets. No
  // variant was given, which is shown as default.
  EXPECT_EQ(h264.text(),
            "codec_name:h264 codec_variant:default quality_setting:true tiles:false tiles_group:false lossless:false "
            "full_range:false profiles:(codec_profile_high) content_types:() subsampling_types:(subsamp_420) "
            "color_spaces:(colorspace_yuv_rec709)");
  // The colour spaces come out in the order given, REC601 before RGB, while the on/off fields stay
  // in their fixed places. The UNKNOWN entry leaves no trace in the text.
  const CodecInfo lz4("lz4", 1,
                      caps({ZUL_DISPLAY_CODEC_CAPABILITY_LOSSLESS_ENCODING, ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI,
                            ZUL_DISPLAY_CODEC_CAPABILITY_TILES, ZUL_DISPLAY_CODEC_CAPABILITY_TILES_GROUP,
                            ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601,
                            ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420,
                            ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL, ZUL_DISPLAY_CODEC_CAPABILITY_UNKNOWN}));
  EXPECT_EQ(lz4.text(),
            "codec_name:lz4 codec_variant:default quality_setting:false tiles:true tiles_group:true lossless:true "
            "full_range:true profiles:() content_types:(contenttype_qoi) subsampling_types:(subsamp_420) "
            "color_spaces:(colorspace_yuv_rec601 colorspace_rgb)");
}

TEST(CodecInfo, CapabilitiesInTheirFixedOrder) {
  const CodecInfo info("jpeg", 1,
                       caps({ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB, ZUL_DISPLAY_CODEC_CAPABILITY_TILES,
                             ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_MAIN}));
  // The list is rebuilt from the record, so the input order across kinds is lost: RGB, tiles, main
  // comes back as tiles, main, RGB. Only the order within one kind survives.
  EXPECT_EQ(info.capabilities().names(), (std::vector<std::string>{"codec_tiles", "codec_profile_main", "colorspace_rgb"}));
  // Repeated values are kept; content types come before subsampling.
  const CodecInfo twice("lz4", 1,
                        caps({ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420, ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI,
                              ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI, ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL,
                              ZUL_DISPLAY_CODEC_CAPABILITY_LOSSLESS_ENCODING}));
  // Lossless comes before full range although the input had them the other way round.
  EXPECT_EQ(twice.capabilities().names(),
            (std::vector<std::string>{"codec_lossless", "colorrange_full", "contenttype_qoi", "contenttype_qoi",
                                      "subsamp_420"}));
}

TEST(CodecInfo, MatchingKeepsWhatBothSupport) {
  // Uses the client origin, because a server description would keep only the first profile and the
  // order tests below need both.
  const auto profiles = [](std::initializer_list<ZulDisplayCodecCapability> list) {
    return CodecInfo("h264", 1, caps(list));
  };
  const auto main_high = profiles({ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_MAIN, ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH});
  const auto high_main = profiles({ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH, ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_MAIN});
  // Matching settles on one profile even when both sides share two, and the first argument's order
  // decides: main, high against high, main gives 1 for main. Swapping the arguments gives 2 for
  // high.
  EXPECT_EQ(CodecInfo::from_matching_info(main_high, high_main, std::nullopt).record().profiles,
            (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(CodecInfo::from_matching_info(high_main, main_high, std::nullopt).record().profiles,
            (std::vector<std::uint32_t>{2}));
  // With no profile in common the list is empty; matching still returns a description and does not
  // fail.
  EXPECT_TRUE(CodecInfo::from_matching_info(main_high, profiles({ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_BASELINE}),
                                            std::nullopt)
                  .record()
                  .profiles.empty());

  // The two descriptions share tiles, QOI and RGB. They differ in lossless, which only this one
  // has, and in subsampling, 420 here against 444 in the other.
  const CodecInfo first("lz4", 1,
                        caps({ZUL_DISPLAY_CODEC_CAPABILITY_TILES, ZUL_DISPLAY_CODEC_CAPABILITY_LOSSLESS_ENCODING,
                              ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420,
                              ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601,
                              ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB}));
  const CodecInfo second("lz4", 2,
                         caps({ZUL_DISPLAY_CODEC_CAPABILITY_TILES, ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI,
                               ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444}));
  const CodecInfo m = CodecInfo::from_matching_info(first, second, "qoi");
  // A flag stays true only if both sides have it. REC601 is first here but the second side lacks
  // it, so the match moves on to RGB; 420 against 444 leaves nothing. The variant is the argument
  // given to the call.
  EXPECT_EQ(m.text(),
            "codec_name:lz4 codec_variant:qoi quality_setting:false tiles:true tiles_group:false lossless:false "
            "full_range:false profiles:() content_types:(contenttype_qoi) subsampling_types:() "
            "color_spaces:(colorspace_rgb)");
}

TEST(CodecInfoC, Interface) {
  const ZulDisplayCodecCapability values[] = {ZUL_DISPLAY_CODEC_CAPABILITY_QUALITY_SETTING,
                                              ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH,
                                              ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_MAIN,
                                              ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444};
  ZulDisplayCodecCapabilities *list = zul_display_codec_capabilities_new(values, 4);
  ZulDisplayCodecInfo *info = zul_display_codec_info_new("h264", ZUL_DISPLAY_CODEC_INFO_ORIGIN_CLIENT, list);
  // The list can be freed as soon as the description exists; the getters below still return its
  // values.
  zul_display_codec_capabilities_free(list);
  EXPECT_STREQ(zul_display_codec_info_get_codec_name(info), "h264");
  // The single-value getters return the first entry of a kind: HIGH was listed before MAIN, so 2
  // and not 1.
  EXPECT_EQ(zul_display_codec_info_get_codec_profile(info), 2);
  // 0 is a real value here, the one for 444. A kind with no entry is reported as -1, as in the
  // next two checks, so callers have to test for negative and not for zero.
  EXPECT_EQ(zul_display_codec_info_get_subsampling_type(info), 0);
  EXPECT_EQ(zul_display_codec_info_get_color_space(info), -1);
  EXPECT_EQ(zul_display_codec_info_get_content_type(info), -1);
  EXPECT_TRUE(zul_display_codec_info_get_quality_setting(info));
  EXPECT_FALSE(zul_display_codec_info_get_tiles(info));
  // Without a variant there is no name that matches, neither the empty string nor the word default
  // that the text form prints in its place.
  EXPECT_FALSE(zul_display_codec_info_is_codec_variant(info, ""));
  EXPECT_FALSE(zul_display_codec_info_is_codec_variant(info, "default"));

  // Matching against capability values the decoder offers.
  const ZulDisplayCodecCapability offered[] = {ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_MAIN,
                                               ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444,
                                               ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI};
  // The offered values act as the second side of a match. HIGH is not offered, so the profile
  // falls to MAIN; the quality setting and QOI each exist on one side only and drop out.
  ZulDisplayCodecInfo *matched = zul_display_codec_info_match_capabilities(info, "h264", "hw", offered, 3);
  EXPECT_TRUE(zul_display_codec_info_is_codec_variant(matched, "hw"));
  EXPECT_FALSE(zul_display_codec_info_is_codec_variant(matched, "HW"));
  EXPECT_EQ(zul_display_codec_info_get_codec_profile(matched), 1);
  EXPECT_FALSE(zul_display_codec_info_get_quality_setting(matched));
  EXPECT_EQ(zul_display_codec_info_get_content_type(matched), -1);
  // The description is a newly allocated string that the caller has to release with g_free().
  gchar *text = zul_display_codec_info_get_description(matched);
  EXPECT_STREQ(text, "codec_name:h264 codec_variant:hw quality_setting:false tiles:false tiles_group:false "
                     "lossless:false full_range:false profiles:(codec_profile_main) content_types:() "
                     "subsampling_types:(subsamp_444) color_spaces:()");
  g_free(text);
  // With a null variant the result has none, even though the second description carries "hw"; a
  // variant is not inherited from either side.
  ZulDisplayCodecInfo *again = zul_display_codec_info_match(info, matched, nullptr);
  EXPECT_FALSE(zul_display_codec_info_is_codec_variant(again, "hw"));
  zul_display_codec_info_unref(again);
  zul_display_codec_info_unref(matched);

  // The caller owns this list and frees it separately from the description.
  ZulDisplayCodecCapabilities *back = zul_display_codec_info_get_capabilities(info);
  ASSERT_EQ(zul_display_codec_capabilities_get_n(back), 4u);
  EXPECT_EQ(zul_display_codec_capabilities_get(back, 1), ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH);
  // An index past the end gives UNKNOWN, so a caller may probe without checking the count first.
  EXPECT_EQ(zul_display_codec_capabilities_get(back, 9), ZUL_DISPLAY_CODEC_CAPABILITY_UNKNOWN);
  // The names come as a null-terminated array, which is what g_strv_length() counts and
  // g_strfreev() frees along with each string.
  gchar **names = zul_display_codec_capabilities_get_names(back);
  ASSERT_EQ(g_strv_length(names), 4u);
  EXPECT_STREQ(names[0], "codec_quality_setting");
  EXPECT_STREQ(names[3], "subsamp_444");
  g_strfreev(names);
  zul_display_codec_capabilities_filter(back, ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH);
  EXPECT_FALSE(zul_display_codec_capabilities_contain(back, ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH));
  auto *copy = static_cast<ZulDisplayCodecCapabilities *>(g_boxed_copy(zul_display_codec_capabilities_get_type(), back));
  // The copy is taken after the filter call, so it has 4 - 1 = 3 entries.
  EXPECT_EQ(zul_display_codec_capabilities_get_n(copy), 3u);
  g_boxed_free(zul_display_codec_capabilities_get_type(), copy);
  zul_display_codec_capabilities_free(back);

  // The array needs its closing null, as no length is passed. Two of the three names are
  // recognised, one of them in upper case, and "nope" is dropped.
  const gchar *name_list[] = {"codec_tiles", "nope", "COLORSPACE_RGB", nullptr};
  ZulDisplayCodecCapabilities *from_names = zul_display_codec_capabilities_from_names(name_list);
  EXPECT_EQ(zul_display_codec_capabilities_get_n(from_names), 2u);
  zul_display_codec_capabilities_free(from_names);
  gchar *name = zul_display_codec_capability_get_name(ZUL_DISPLAY_CODEC_CAPABILITY_TILES_GROUP);
  EXPECT_STREQ(name, "codec_tiles_group");
  g_free(name);

  EXPECT_STREQ(g_type_name(zul_display_codec_info_get_type()), "ZulDisplayCodecInfo");
  EXPECT_STREQ(g_type_name(zul_display_codec_capabilities_get_type()), "ZulDisplayCodecCapabilities");
  auto *shared = static_cast<ZulDisplayCodecInfo *>(g_boxed_copy(zul_display_codec_info_get_type(), info));
  EXPECT_EQ(shared, info);
  // Drops the reference that the boxed copy added; the description itself lives until the unref
  // that follows.
  g_boxed_free(zul_display_codec_info_get_type(), shared);
  zul_display_codec_info_unref(info);
}

// Both descriptions given to a match must have the same codec name; a mismatch ends the process
// and returns no error to handle. GoogleTest runs suites whose names end in DeathTest ahead of the
// others.
TEST(CodecInfoDeathTest, DifferentNamesAreACallerError) {
  const CodecInfo a("h264", 1, CodecCapabilities()), b("jpeg", 1, CodecCapabilities());
  // The call runs in a child process, so its abort does not stop the test program. The second
  // argument is a pattern looked for in what the child writes to stderr.
  EXPECT_DEATH(CodecInfo::from_matching_info(a, b, std::nullopt), "codec_name");
}

}  // namespace
