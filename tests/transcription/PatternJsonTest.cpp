/*
 * Checks the JSON form of pattern lists. encodePatternsFile and decodePatternsFile must round-trip
 * every field and write compact text with a fixed key order. Any malformed input or non-finite
 * number must become a PatternJsonError carrying a description and a path. The nested types are
 * also read alone through fromJson and toJson, which shows which of their keys are optional and
 * which are strict. samplePattern builds one value that touches every field, and each malformed
 * case is made by editing its encoded text in one place, so it differs from valid input by exactly
 * that.
 */
#include "transcription/PatternJson.h"

#include "TranscriptionFixtures.h"

#include <gtest/gtest.h>

#include <limits>

namespace ostinel {
namespace {

using testing::hit;
using testing::makePass;

// Sets every field to a value unlike its default, so a dropped or misread field shows in the round
// trip; each call draws fresh UUIDs, so two samples are never equal.
Pattern samplePattern() {
    Pattern pattern;
    pattern.id = Uuid::random();
    pattern.songID = Uuid::random();
    // The slash, the quotes and the non-ASCII letter exercise string escaping.
    pattern.name = "Verse / groove \"A\" é";
    pattern.createdAt = 787654321.123456;
    // The second pass has no taps and no hits, so empty arrays must survive as well.
    pattern.passes = {makePass({0.1, 0.6, 1.1}, {hit(DrumVoice::kick, 0.1), hit(DrumVoice::openHiHat, 0.35)}),
                      makePass({}, {})};
    pattern.interpretationConfig.tapSubdivision = NoteValue::tripletQuarter;
    pattern.interpretationConfig.swing = 0.5;
    pattern.interpretationConfig.timeSignature = {7, 8};
    // One directive of each kind, one of them at a negative grid position.
    pattern.renderingDirectives = {RenderingDirective{Uuid::random(), 3, QuantizeChange{NoteValue::eighth}},
                                   RenderingDirective{Uuid::random(), -1, TimeSignatureChange{{3, 4}}}};
    pattern.editState.deletedNotes = {{DrumVoice::snare, 2}, {DrumVoice::kick, 0}};
    pattern.editState.nudges = {{{DrumVoice::kick, 4}, 5}, {{DrumVoice::ride, 1}, 0}};
    pattern.editState.voiceNudges = {{{DrumVoice::kick, 4}, DrumVoice::floorTom}};
    const Uuid pass = pattern.passes[0].id;
    // Hit edits keyed by the first pass's id: press 1 deleted, press 0 moved to GridPlace{5, 4},
    // which is written with stepsPerTap 4, and press 0 re-voiced.
    pattern.editState.hits = HitEdits{{{pass, 1}}, {{{pass, 0}, GridPlace{5, 4}}}, {{{pass, 0}, DrumVoice::floorTom}}};
    // One tag with both optional fields absent and one with both set, so omission and presence are
    // both covered.
    pattern.tags = {PatternTag{Uuid::random(), 3.0, std::nullopt, std::nullopt},
                    PatternTag{Uuid::random(), 7.5, 12.25, std::string("Chorus")}};
    return pattern;
}

// Parses into OrderedJson so objects keep the key order of the text.
OrderedJson parsed(const char* text) { return OrderedJson::parse(text); }

TEST(PatternJson, RoundTripKeepsEveryField) {
    // Two patterns, so the array form and the boundary between elements are exercised.
    const std::vector patterns{samplePattern(), samplePattern()};
    const std::string text = encodePatternsFile(patterns);
    EXPECT_EQ(decodePatternsFile(text), patterns);
    EXPECT_EQ(text.find('\n'), std::string::npos);           // compact
    EXPECT_NE(text.find(R"(Verse \/ groove)"), std::string::npos);  // "/" escaped like the original
    // Absent optionals are omitted rather than written as null, so no null appears anywhere in the
    // text.
    EXPECT_EQ(text.find("null"), std::string::npos);
    // An empty list is the two characters [] in both directions.
    EXPECT_EQ(encodePatternsFile({}), "[]");
    EXPECT_TRUE(decodePatternsFile("[]").empty());

    // Key order follows the fields; UUIDs are upper case; optional tag fields are left out.
    const OrderedJson json = OrderedJson::parse(text);
    std::vector<std::string> keys;
    // OrderedJson keeps keys in text order, so this list is the order in which the writer emitted
    // them.
    for (const auto& [key, value] : json[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "songID", "name", "createdAt", "passes", "interpretationConfig",
                                              "renderingDirectives", "editState", "tags"}));
    EXPECT_EQ(json[0]["id"], patterns[0].id.toString());
    EXPECT_EQ(json[0]["id"].get<std::string>().find_first_of("abcdef"), std::string::npos);
    EXPECT_FALSE(json[0]["tags"][0].contains("endTimestamp"));
    EXPECT_FALSE(json[0]["tags"][0].contains("label"));
    // A directive's type is a nested object whose first key is its own "type" discriminator.
    EXPECT_EQ(json[0]["renderingDirectives"][1]["type"].begin().key(), "type");
    EXPECT_EQ(json[0]["editState"]["hitEdits"]["moves"][0]["stepsPerTap"], 4);

    // Without edits on the presses (a file from before they were kept) the key is left out.
    Pattern older = samplePattern();
    // Resetting the optional must leave it empty after the round trip too, or equality would fail.
    older.editState.hits.reset();
    const std::string olderText = encodePatternsFile({older});
    EXPECT_EQ(olderText.find("hitEdits"), std::string::npos);
    EXPECT_EQ(decodePatternsFile(olderText), std::vector{older});
}

TEST(PatternJson, NestedTypesReadTheirOptionalAndStrictForms) {
    // swing is left out here: reading fills in 0.0, yet toJson writes the key again, so swing is
    // optional on input only.
    auto config = fromJson<InterpretationConfig>(parsed(
        R"({"tapSubdivision":"quarter","quantizeResolution":"sixteenth","maxGranularity":"eighth",
            "timeSignature":{"beatsPerBar":3,"beatValue":4}})"));
    EXPECT_EQ(config.swing, 0.0);
    EXPECT_EQ(config.maxGranularity, NoteValue::eighth);
    EXPECT_TRUE(toJson(config).contains("swing"));

    EXPECT_EQ(fromJson<DirectiveType>(parsed(R"({"type":"quantizeChange","noteValue":"eighth"})")),
              DirectiveType{QuantizeChange{NoteValue::eighth}});
    EXPECT_EQ(fromJson<DirectiveType>(
                  parsed(R"({"type":"timeSignatureChange","timeSignature":{"beatsPerBar":3,"beatValue":4}})")),
              (DirectiveType{TimeSignatureChange{{3, 4}}}));
    // An unknown discriminator must be refused with a message naming it and a path pointing at the
    // type key, not with just any exception.
    try {
        fromJson<DirectiveType>(parsed(R"({"type":"tempoChange","bpm":90})"));
        FAIL() << "an unknown directive type was read";
    } catch (const PatternJsonError& error) {
        EXPECT_EQ(error.description(), "Unknown DirectiveType: tempoChange");
        EXPECT_EQ(error.path(), "type");
    }

    // A null label counts as absent, the unknown colour key is ignored, and a lower-case UUID is
    // accepted but printed back in upper case.
    auto tag = fromJson<PatternTag>(
        parsed(R"({"id":"6f1c2a4e-0d3b-4c5a-9e8f-1a2b3c4d5e6f","timestamp":2,"label":null,"colour":"red"})"));
    EXPECT_FALSE(tag.label);
    EXPECT_FALSE(tag.endTimestamp);
    EXPECT_EQ(tag.id.toString(), "6F1C2A4E-0D3B-4C5A-9E8F-1A2B3C4D5E6F");

    // gridPosition 1 and 1.0 name the same note, so the two deletions collapse into one;
    // voiceNudges is absent and reads as empty, while nudges must be present because its absence
    // is refused below.
    auto edits = fromJson<EditState>(parsed(
        R"({"deletedNotes":[{"voice":"kick","gridPosition":1},{"voice":"kick","gridPosition":1.0}],"nudges":[]})"));
    EXPECT_EQ(edits.deletedNotes.size(), 1u);
    EXPECT_TRUE(edits.voiceNudges.empty());

    // A pass with no taps and no hits must survive toJson and fromJson on its own.
    const auto pass = makePass({}, {});
    EXPECT_EQ(fromJson<TranscriptionPass>(toJson(pass)), pass);
}

TEST(PatternJson, MalformedInputIsRefusedWhole) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Every derived case starts from this one valid file, so each differs from decodable input in
    // a single place.
    const std::string good = encodePatternsFile({samplePattern()});
    // Removes one key from the first pattern and serialises the result again.
    const auto without = [&](const char* key) {
        OrderedJson json = OrderedJson::parse(good);
        json[0].erase(key);
        return json.dump();
    };
    // Replaces the value at a JSON pointer such as /0/id, creating the key if it is absent.
    const auto with = [&](const std::string& pointer, OrderedJson value) {
        OrderedJson json = OrderedJson::parse(good);
        json[OrderedJson::json_pointer(pointer)] = std::move(value);
        return json.dump();
    };
    // Two nudges of one note are refused, unlike duplicate deletions, which collapse; hit edits
    // must carry both the pass of each press and their moves.
    const Case cases[] = {
        {"not JSON", "[{"},
        {"empty file", ""},
        {"an object at the top", "{}"},
        {"trailing garbage", "[] x"},
        {"missing createdAt", without("createdAt")},
        {"missing tags", without("tags")},
        {"missing nudges", with("/0/editState", OrderedJson::parse(R"({"deletedNotes":[]})"))},
        {"capital voice", with("/0/passes/0/instrumentEvents/0/voice", "Kick")},
        {"unknown note value", with("/0/interpretationConfig/tapSubdivision", "dottedQuarter")},
        {"bad UUID", with("/0/id", "not-a-uuid")},
        {"UUID without hyphens", with("/0/songID", "6F1C2A4E0D3B4C5A9E8F1A2B3C4D5E6F")},
        {"string for a number", with("/0/createdAt", "787654321")},
        {"fraction for an integer", with("/0/interpretationConfig/timeSignature/beatValue", 4.5)},
        {"integer beyond 64 bits", with("/0/renderingDirectives/0/gridPosition", 18446744073709551615ull)},
        {"null for a required key", with("/0/name", nullptr)},
        {"bool for a number", with("/0/passes/0/tapEvents/0", true)},
        {"unknown directive", with("/0/renderingDirectives/0/type", OrderedJson::parse(R"({"type":"swing"})"))},
        {"same note nudged twice",
         with("/0/editState/nudges", OrderedJson::parse(R"([{"noteIdentifier":{"voice":"kick","gridPosition":1},"newPosition":2},
                                                        {"noteIdentifier":{"voice":"kick","gridPosition":1},"newPosition":3}])"))},
        {"label of the wrong type", with("/0/tags/1/label", 7)},
        {"a grid of no steps per tap", with("/0/editState/hitEdits/moves/0/stepsPerTap", 0)},
        {"a press without its pass", with("/0/editState/hitEdits/deleted/0", OrderedJson::parse(R"({"index":1})"))},
        {"hit edits without moves", with("/0/editState/hitEdits", OrderedJson::parse(R"({"deleted":[],"voices":[]})"))},
        {"invalid UTF-8", "[\"\xff\"]"},
        {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
    };
    for (const auto& c : cases) {
        // Each case must raise PatternJsonError itself, so parser, type and range failures all
        // have to be turned into it, and no partly read list is returned.
        EXPECT_THROW(decodePatternsFile(c.text), PatternJsonError) << c.what;
    }
}

TEST(PatternJson, NumbersThatAreNotFiniteAreNeverWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each non-finite value sits in a different place: an optional tag field, a config field and a
    // tap time.
    auto a = samplePattern();
    a.tags[1].endTimestamp = inf;
    auto b = samplePattern();
    b.interpretationConfig.swing = nan;
    auto c = samplePattern();
    c.passes[0].tapEvents.push_back(-inf);
    // The bad pattern comes second, so checking only the first element of the list would not be
    // enough.
    for (const auto& pattern : {a, b, c}) {
        EXPECT_THROW(encodePatternsFile({samplePattern(), pattern}), PatternJsonError);
    }
    // The path gives the pattern index, then the keys joined by dots, with array indices in
    // brackets: here tag 1 of pattern 0.
    try {
        encodePatternsFile({a});
    } catch (const PatternJsonError& error) {
        EXPECT_EQ(error.path(), "[0].tags[1].endTimestamp");
    }
}

}  // namespace
}  // namespace ostinel
