/*
 * Checks both directions of the wire format: settings and audio going out as JSON, and server
 * frames coming in. For the setup message a session object is built from options, and its model
 * and config are encoded and compared with the exact expected text. Audio travels as base64 inside
 * JSON, so the codec is tested alone and again within whole messages. On the way in, a value of an
 * unsuitable type mostly counts as absent, while a frame that cannot be parsed or holds bad base64
 * is refused with ProtocolError.
 */
#include "zorvik/gemini/protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/deep_json.h"
#include "zorvik/gemini/session.h"

namespace zorvik::gemini {
namespace {

using json = nlohmann::json;

LiveCallbacks no_callbacks() {
  return {[](std::string_view) {}, [](std::string_view) {}, [](std::string_view) {}, [] {}};
}

// The session constructors take a client, though the tests here only read settings from the
// sessions they build.
LiveClientPtr dummy_client() { return build_client("k"); }

struct SetupCase {
  const char* name;
  // A function and not a ready string, so the session is built inside the test body, where an
  // exception fails that one case.
  std::function<std::string()> encode;
  const char* expected;
};

// Test names in gtest may not hold blanks or commas, so the readable case names cannot be used.
// The array is read by position: it must have one entry for each case in the list below, in the
// same order.
std::string setup_case_name(const ::testing::TestParamInfo<SetupCase>& info) {
  static const char* names[] = {"TranslateMinimal", "TranslateEmptyStrings", "TranslateFull", "DialogGemini3",
                                "DialogGemini25Proactive"};
  return names[info.index];
}

// gtest finds this overload by argument lookup and prints the name on failure instead of the raw
// bytes of the struct.
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class SetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupTest, EncodesTheWireForm) {
  // The texts are compared as they are and not as parsed JSON, so the order of the keys and the
  // absence of unset fields are checked too.
  EXPECT_EQ(GetParam().encode(), GetParam().expected) << GetParam().name;
}

std::string translate(TranslateOptions o, std::string target = "en-US") {
  // The options pass through the session, so the defaults and rules it applies to them are part of
  // what is compared.
  LiveTranslateSession s(dummy_client(), target, no_callbacks(), std::move(o));
  return encode_setup(s.model(), s.config());
}

std::string dialog(std::string system, DialogOptions o) {
  // Unlike a translate session, a dialog session takes its instruction as an argument of its own,
  // next to the options.
  LiveDialogSession s(dummy_client(), system, no_callbacks(), std::move(o));
  return encode_setup(s.model(), s.config());
}

// Each case pairs options with the full message they lead to. Settings that are not given leave
// out their key, as with speechConfig when no voice is named, while sessionResumption and both
// transcriptions are written as empty objects even without content. The first case also shows the
// translate default for the context window: trigger 4000, target 2000.
INSTANTIATE_TEST_SUITE_P(
    Sessions, SetupTest,
    ::testing::Values(
        SetupCase{"translate minimal", [] { return translate({}); },
                  R"({"setup":{"model":"models/gemini-3.5-live-translate-preview","generationConfig":{"responseModalities":["AUDIO"],"translationConfig":{"targetLanguageCode":"en-US","echoTargetLanguage":true}},"sessionResumption":{},"inputAudioTranscription":{},"outputAudioTranscription":{},"contextWindowCompression":{"triggerTokens":4000,"slidingWindow":{"targetTokens":2000}}}})"},
        SetupCase{"translate empty strings count as absent",
                  [] {
                    // Empty texts act like unset ones, so the expected message is the same as in
                    // the minimal case: no speechConfig, no systemInstruction and no
                    // languageCodes.
                    TranslateOptions o;
                    o.source_language = "";
                    o.system_instruction = "";
                    o.voice_name = "";
                    return translate(o);
                  },
                  R"({"setup":{"model":"models/gemini-3.5-live-translate-preview","generationConfig":{"responseModalities":["AUDIO"],"translationConfig":{"targetLanguageCode":"en-US","echoTargetLanguage":true}},"sessionResumption":{},"inputAudioTranscription":{},"outputAudioTranscription":{},"contextWindowCompression":{"triggerTokens":4000,"slidingWindow":{"targetTokens":2000}}}})"},
        SetupCase{"translate full",
                  [] {
                    TranslateOptions o;
                    // A false value is written out and not dropped, since echoing is on by
                    // default.
                    o.echo_target_language = false;
                    // The source language ends up as the single entry of languageCodes under
                    // inputAudioTranscription.
                    o.source_language = "tr-TR";
                    o.system_instruction = "Translate the speaker into English.";
                    o.voice_name = "Charon";
                    o.resume_handle = "abc";
                    return translate(o);
                  },
                  R"({"setup":{"model":"models/gemini-3.5-live-translate-preview","generationConfig":{"responseModalities":["AUDIO"],"speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Charon"}}},"translationConfig":{"targetLanguageCode":"en-US","echoTargetLanguage":false}},"systemInstruction":{"parts":[{"text":"Translate the speaker into English."}],"role":"user"},"sessionResumption":{"handle":"abc"},"inputAudioTranscription":{"languageCodes":["tr-TR"]},"outputAudioTranscription":{},"contextWindowCompression":{"triggerTokens":4000,"slidingWindow":{"targetTokens":2000}}}})"},
        SetupCase{"dialog gemini 3, interruption, proactive ignored, empty instruction sent",
                  [] {
                    DialogOptions o;
                    // For this model the thinking setting is a level, MINIMAL; the 2.5 model in
                    // the next case gets a budget of 0 instead.
                    o.voice_name = "Charon";
                    o.turn_silence_ms = 800;
                    // Switches activityHandling to START_OF_ACTIVITY_INTERRUPTS; the next case
                    // leaves it off and gets NO_INTERRUPTION.
                    o.allow_interruption = true;
                    // Has no effect on a Gemini 3 model: neither proactivity nor turnCoverage
                    // appears in the expected text.
                    o.proactive_audio = true;
                    o.resume_handle = "abc";
                    o.context_tokens = 4000;
                    // The empty instruction is still sent as a part with empty text, where a
                    // translate session would leave it out.
                    return dialog("", o);
                  },
                  R"({"setup":{"model":"models/gemini-3.1-flash-live-preview","generationConfig":{"responseModalities":["AUDIO"],"speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Charon"}}},"thinkingConfig":{"thinkingLevel":"MINIMAL"}},"systemInstruction":{"parts":[{"text":""}],"role":"user"},"sessionResumption":{"handle":"abc"},"inputAudioTranscription":{},"outputAudioTranscription":{},"realtimeInputConfig":{"automaticActivityDetection":{"startOfSpeechSensitivity":"START_SENSITIVITY_LOW","endOfSpeechSensitivity":"END_SENSITIVITY_HIGH","silenceDurationMs":800},"activityHandling":"START_OF_ACTIVITY_INTERRUPTS"},"contextWindowCompression":{"triggerTokens":4000,"slidingWindow":{"targetTokens":2000}}}})"},
        SetupCase{"dialog 2.5 with proactive audio",
                  [] {
                    DialogOptions o;
                    o.model = "gemini-2.5-flash-native-audio-latest";
                    // On a 2.5 model this adds proactivity and also sets turnCoverage to
                    // TURN_INCLUDES_ALL_INPUT.
                    o.proactive_audio = true;
                    // Below the minimum, so the trigger is raised to 1000 and the target becomes
                    // 500.
                    o.context_tokens = 500;
                    return dialog("Be brief.", o);
                  },
                  R"({"setup":{"model":"models/gemini-2.5-flash-native-audio-latest","generationConfig":{"responseModalities":["AUDIO"],"thinkingConfig":{"thinkingBudget":0}},"systemInstruction":{"parts":[{"text":"Be brief."}],"role":"user"},"sessionResumption":{},"inputAudioTranscription":{},"outputAudioTranscription":{},"realtimeInputConfig":{"automaticActivityDetection":{"startOfSpeechSensitivity":"START_SENSITIVITY_LOW","endOfSpeechSensitivity":"END_SENSITIVITY_HIGH"},"turnCoverage":"TURN_INCLUDES_ALL_INPUT","activityHandling":"NO_INTERRUPTION"},"proactivity":{"proactiveAudio":true},"contextWindowCompression":{"triggerTokens":1000,"slidingWindow":{"targetTokens":500}}}})"}),
    setup_case_name);

TEST(ContextTokens, RaisedToAThousandAndHalvedDownward) {
  // The trigger is the given number or 1000, whichever is larger, and the target is half the
  // trigger in whole numbers: 4001 / 2 gives 2000.
  for (auto [given, trigger, target] : {std::tuple{500, 1000, 500}, {4001, 4001, 2000}, {16000, 16000, 8000}}) {
    TranslateOptions o;
    o.context_tokens = given;
    LiveTranslateSession s(dummy_client(), "en", no_callbacks(), o);
    auto c = s.config().context_window_compression;
    // Stops the test here if there is no compression config, since the next lines look inside the
    // optional.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->trigger_tokens, trigger) << given;
    EXPECT_EQ(c->sliding_window->target_tokens, target) << given;
  }
}

TEST(DialogSession, ApiVersionAndProactiveFollowTheModel) {
  // The version is named only when proactive audio is asked for and the model can do it; otherwise
  // the result is empty. Upper-case model names are recognised as well.
  EXPECT_EQ(LiveDialogSession::api_version("gemini-2.5-flash-native-audio-latest", true), "v1alpha");
  EXPECT_EQ(LiveDialogSession::api_version("gemini-3.1-flash-live-preview", true), std::nullopt);
  EXPECT_EQ(LiveDialogSession::api_version("GEMINI-3.1-FLASH-LIVE-PREVIEW", true), std::nullopt);
  EXPECT_EQ(LiveDialogSession::api_version("gemini-2.5-flash-native-audio-latest", false), std::nullopt);
  DialogOptions o;
  o.proactive_audio = true;
  // No model is set, so this shows that the default dialog model is a Gemini 3 one, and that the
  // session then turns the requested proactive audio off.
  LiveDialogSession s(dummy_client(), "x", no_callbacks(), o);
  EXPECT_TRUE(s.live3());
  EXPECT_FALSE(s.proactive());
}

TEST(WireModelName, PrefixesOnlyBareIds) {
  EXPECT_EQ(wire_model_name("gemini-x"), "models/gemini-x");
  EXPECT_EQ(wire_model_name("models/gemini-x"), "models/gemini-x");
  // A name that already holds a slash is left alone, even when its prefix is not "models/".
  EXPECT_EQ(wire_model_name("tunedModels/t"), "tunedModels/t");
}

TEST(AudioMessage, CarriesBase64AndMime) {
  std::vector<std::uint8_t> pcm(3200);
  // The bytes count up and wrap after 255, so every byte value passes through the encoder.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i);
  std::string msg = encode_audio(pcm, "audio/pcm;rate=16000");
  // 3200 bytes make 1067 groups of three, the last one padded, and so 1067 * 4 = 4268 letters. The
  // JSON around them takes the other 73 characters, which leaves no room for blanks or extra keys.
  EXPECT_EQ(msg.size(), 4341u);
  json j = json::parse(msg);
  std::string data = j["realtimeInput"]["audio"]["data"];
  EXPECT_EQ(data.size(), 4268u);
  EXPECT_EQ(data.substr(0, 20), "AAECAwQFBgcICQoLDA0O");
  std::string back;
  ASSERT_TRUE(base64_decode(data, back));
  EXPECT_EQ(back, std::string(pcm.begin(), pcm.end()));
  EXPECT_EQ(j["realtimeInput"]["audio"]["mimeType"], "audio/pcm;rate=16000");
}

TEST(Base64, RoundTripsEveryTailLength) {
  // Lengths 0 to 7 meet each remainder of a division by three, and so each amount of padding, more
  // than once.
  for (std::size_t n = 0; n < 8; ++n) {
    std::vector<std::uint8_t> in(n);
    // Starts at 250 and falls by 37, so most of the longer inputs hold bytes above 127, where a
    // signed char would go wrong.
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(250 - i * 37);
    std::string out;
    ASSERT_TRUE(base64_decode(base64_encode(in), out));
    EXPECT_EQ(out, std::string(in.begin(), in.end()));
  }
  std::string junk;
  EXPECT_FALSE(base64_decode("AB*D", junk));
}

// Only whole, padded base64 of the standard alphabet decodes; a refused
// text adds nothing to the output.
TEST(Base64, RefusesAnythingButPaddedStandardBase64) {
  struct Case {
    std::string_view text;
    const char* why;
  };
  // "AQF=" differs from the valid "AQE=" in its last letter only. E is 000100 and F is 000101; two
  // bytes use just the first four of those bits, so the final 1 in F would be lost without notice.
  // The split literal before "AA" keeps those letters from being read as part of the hex escape.
  for (const Case& c : std::vector<Case>{{"AB*D", "a letter of no alphabet"},
                                         {"-_8=", "URL-safe letters"},
                                         {"AQ+_", "a mixed alphabet"},
                                         {"AQE", "a tail without its padding"},
                                         {"AQEBA", "a dangling six-bit letter"},
                                         {"AQ==AQ==", "data after the padding"},
                                         {"A===", "too much padding"},
                                         {"AQF=", "stray bits in the last letter"},
                                         {"AQ E=", "a blank inside"},
                                         {"AQE=\n", "a trailing line break"},
                                         {"\xC3\xA9" "AA", "a letter outside ASCII"},
                                         {"AQ\xFF=", "a byte past ASCII before the padding"},
                                         {"\x80\x80\x80\x80", "bytes past ASCII only"}}) {
    // Filled beforehand, so a decoder that writes some bytes before it meets the bad letter is
    // caught.
    std::string out = "kept";
    EXPECT_FALSE(base64_decode(c.text, out)) << c.why;
    EXPECT_EQ(out, "kept") << c.why;
  }
  std::string out = "kept";
  ASSERT_TRUE(base64_decode("AQE=", out));
  // Decoding appends to what the string already holds: "AQE=" adds two bytes of value 1, and the
  // empty text below succeeds and adds nothing.
  EXPECT_EQ(out, "kept\1\1");
  ASSERT_TRUE(base64_decode("", out));
  EXPECT_EQ(out, "kept\1\1");
}

// A count the server sends that is no int64 counts as absent; one that is
// (a fraction cut off, a decimal text) is kept.
TEST(ServerMessage, CountsThatDoNotFitAreIgnored) {
  struct Case {
    const char* wire;
    std::optional<std::int64_t> count;
  };
  // Fractions are cut toward zero: 12.9 gives 12 and -3.5 gives -3. At the edges the double
  // decides: 9223372036854775808.0 is 2^63, one too many, while -9223372036854775809.0 is rounded
  // on reading to -2^63, the lowest int64, and is kept. Written without a fraction, 2^63 is a
  // valid unsigned number in JSON but still does not fit.
  for (const Case& c : std::vector<Case>{{"165", 165},
                                         {"12.9", 12},
                                         {"-3.5", -3},
                                         {"\"9223372036854775807\"", INT64_MAX},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9007199254740992.0", 9007199254740992},
                                         {"1e300", std::nullopt},
                                         {"-1e300", std::nullopt},
                                         {"9.3e18", std::nullopt},
                                         {"9223372036854775808.0", std::nullopt},
                                         {"-9223372036854775809.0", -INT64_MAX - 1},
                                         {"18446744073709551615", std::nullopt},
                                         {"9223372036854775808", std::nullopt},
                                         {"\"99999999999999999999\"", std::nullopt},
                                         {"1e400", std::nullopt},
                                         {"true", std::nullopt}}) {
    // The same number is put in two places, as the total and as the count of one detail, so that
    // both follow one rule.
    const std::string msg = std::string(R"({"usageMetadata":{"totalTokenCount":)") + c.wire +
                            R"(,"promptTokensDetails":[{"modality":"AUDIO","tokenCount":)" + c.wire + "}]}}";
    ServerMessage m;
    if (std::string_view(c.wire) == "1e400") {
      // Beyond a double: the JSON parser itself refuses the frame.
      EXPECT_THROW(decode_server_message(msg), ProtocolError);
      continue;
    }
    // A count that does not fit must not cost the rest of the frame: the message still decodes,
    // and the detail entry stays in the list with an empty count.
    ASSERT_NO_THROW(m = decode_server_message(msg)) << c.wire;
    ASSERT_TRUE(m.usage_metadata) << c.wire;
    EXPECT_EQ(m.usage_metadata->total_token_count, c.count) << c.wire;
    ASSERT_EQ(m.usage_metadata->prompt_tokens_details->size(), 1u);
    EXPECT_EQ(m.usage_metadata->prompt_tokens_details->at(0).token_count, c.count) << c.wire;
  }
}

TEST(ServerMessage, DecodesEveryPart) {
  // The frame mixes forms on purpose: two audio parts, the second without a mimeType, and a total
  // sent as the text "165" next to counts sent as numbers.
  auto m = decode_server_message(
      R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":"AQEBAQEBAQE="}},{"inlineData":{"data":"AgICAg=="}}]},"inputTranscription":{"text":"dunya","finished":true},"outputTranscription":{"text":"world"},"turnComplete":true},"sessionResumptionUpdate":{"newHandle":"h","resumable":true},"voiceActivity":{"voiceActivityType":"ACTIVITY_END"},"goAway":{"timeLeft":"50s"},"usageMetadata":{"promptTokenCount":120,"responseTokenCount":45,"totalTokenCount":"165","promptTokensDetails":[{"modality":"AUDIO","tokenCount":100},{"modality":"TEXT","tokenCount":20}]}})");
  // The decoded parts are joined in order: eight bytes of 1 from the first, then four bytes of 2
  // from the second.
  EXPECT_EQ(m.data, std::string("\1\1\1\1\1\1\1\1\2\2\2\2"));
  ASSERT_TRUE(m.server_content);
  EXPECT_TRUE(m.server_content->turn_complete);
  // A flag that is not in the frame reads as false, and a missing details list stays an empty
  // optional instead of an empty vector.
  EXPECT_FALSE(m.server_content->interrupted);
  EXPECT_EQ(m.server_content->input_transcription->text, "dunya");
  EXPECT_EQ(m.server_content->output_transcription->text, "world");
  EXPECT_EQ(m.session_resumption_update->new_handle, "h");
  EXPECT_EQ(m.voice_activity->voice_activity_type, "ACTIVITY_END");
  EXPECT_EQ(m.go_away->time_left, "50s");
  EXPECT_EQ(m.usage_metadata->total_token_count, 165);
  EXPECT_EQ(m.usage_metadata->prompt_tokens_details->size(), 2u);
  EXPECT_FALSE(m.usage_metadata->response_tokens_details);
  EXPECT_FALSE(m.setup_complete);
}

TEST(ServerMessage, WrongTypesCountAsAbsentAndJunkIsRefused) {
  // An empty setupComplete object is enough to count as present. "yes" is not a boolean and leaves
  // the flag false, yet the number 7 is kept, turned into the text "7".
  auto m = decode_server_message(R"({"setupComplete":{},"serverContent":{"turnComplete":"yes"},"goAway":{"timeLeft":7}})");
  EXPECT_TRUE(m.setup_complete);
  EXPECT_FALSE(m.server_content->turn_complete);
  EXPECT_EQ(m.go_away->time_left, "7");
  EXPECT_THROW(decode_server_message("not json"), ProtocolError);
  // Valid JSON is not enough: the outermost value has to be an object.
  EXPECT_THROW(decode_server_message("[1,2]"), ProtocolError);
  // The nested inputs must end in the same ProtocolError as other bad frames, so a caller has one
  // type to catch.
  EXPECT_THROW(decode_server_message(R"({"serverContent":)" + zorvik::testing::nested_objects() + "}"), ProtocolError);
  EXPECT_THROW(decode_server_message(zorvik::testing::nested_arrays()), ProtocolError);
  // Bad base64 in one part refuses the whole message; the part is not skipped and no shortened
  // audio comes out.
  EXPECT_THROW(decode_server_message(R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"data":"%%"}}]}}})"),
               ProtocolError);
  // "éAA" would otherwise decode to three bytes of noise.
  EXPECT_THROW(
      decode_server_message("{\"serverContent\":{\"modelTurn\":{\"parts\":[{\"inlineData\":{\"data\":\"\xC3\xA9" "AA\"}}]}}}"),
      ProtocolError);
}

// Texts that are not UTF-8 (a settings file, a prompt file) are written with
// their bad bytes replaced, as every other message is, and the rest kept.
TEST(SetupMessage, TextThatIsNotUtf8IsMadeValid) {
  LiveConnectConfig c;
  // A byte that can never occur in UTF-8; the other texts hold a lead byte with nothing after it,
  // a stray continuation byte and a sequence cut short.
  c.system_instruction = "Be \xFF brief.";
  c.voice_name = "Ch\xC3";
  c.input_audio_transcription = AudioTranscriptionConfig{{"tr-\x80TR"}};
  std::string wire;
  // By default nlohmann::json throws when it writes a string that is not UTF-8, so a failure here
  // means that bad bytes reached the writer.
  ASSERT_NO_THROW(wire = encode_setup("models/m\xE2\x82", c));
  const json j = json::parse(wire);
  // EF BF BD is U+FFFD, the replacement character; the text on both sides of it is unchanged.
  EXPECT_EQ(j["setup"]["systemInstruction"]["parts"][0]["text"], "Be \xEF\xBF\xBD brief.");
  EXPECT_EQ(j["setup"]["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"],
            "Ch\xEF\xBF\xBD");
  EXPECT_EQ(j["setup"]["inputAudioTranscription"]["languageCodes"][0], "tr-\xEF\xBF\xBDTR");
  // Only the start is compared, so the test does not fix how many replacement characters the two
  // left-over bytes turn into.
  EXPECT_EQ(j["setup"]["model"].get<std::string>().rfind("models/m", 0), 0u);
  // A valid text is written as it was, non-ASCII letters included.
  c.system_instruction = "Çeviri: dünya";
  EXPECT_EQ(json::parse(encode_setup("m", c))["setup"]["systemInstruction"]["parts"][0]["text"], "Çeviri: dünya");
  EXPECT_NE(encode_setup("m", c).find("Çeviri: dünya"), std::string::npos);
}

}  // namespace
}  // namespace zorvik::gemini
