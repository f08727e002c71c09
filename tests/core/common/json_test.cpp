/*
 * Checks the JSON layer from both ends: the writer's exact bytes, the reader's limits and errors,
 * and the records that map structs to JSON and back. Objects come in two kinds, maps that sort
 * their keys by bytes and records that keep the order of insertion, and much of the expected text
 * depends on which one is used. A record can be written through a JSON value or straight to text,
 * and both ways must agree. Reading into a struct has a lenient form for stored data and a strict
 * one for request parameters, which differ in how they take null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/streamed.h"
#include "core/common/record_text.h"

using pl::Json;

namespace {

// Takes the value without a check, so it is only for input that must encode. HTML escaping is on
// unless a test turns it off.
std::string Enc(const Json& j, bool html = true) {
    pl::JsonWriteOptions o;
    o.escape_html = html;
    return pl::JsonEncode(j, o).value();
}

TEST(JsonWriter, MapsKeepByteOrderWhateverTheInsertOrder) {
    Json m = Json::object();
    m["b"] = 1;
    m["a"] = 2;
    m["B"] = 3;
    m["\xe4\xb8\xad"] = 4;  // a CJK key sorts after ASCII by bytes
    m["aa"] = 5;
    // By bytes B (0x42) comes before a (0x61), a before its extension aa, and 0xe4 after all
    // ASCII.
    EXPECT_EQ(Enc(m), "{\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\xe4\xb8\xad\":4}");
    // Decoded objects are maps too.
    EXPECT_EQ(Enc(pl::JsonDecode(R"({"z":1,"y":{"d":1,"c":2}})").value()), R"({"y":{"c":2,"d":1},"z":1})");
}

// Values that count their copies.
struct Counted {
    // Shared by all instances, so the test sets it to zero before each round.
    static inline int copies = 0;
    Counted() = default;
    Counted(const Counted&) { ++copies; }
    // Must stay noexcept: a standard vector that grows copies its elements when their move might
    // throw, and the count would then not be zero.
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted&) {
        ++copies;
        return *this;
    }
    Counted& operator=(Counted&&) noexcept = default;
};

TEST(JsonObject, GrowingMovesTheValuesInsteadOfCopyingThem) {
    // A copied value would copy every object and list nested in it.
    for (bool record : {false, true}) {
        pl::JsonObject<std::string, Counted> o;
        // A map inserts in sorted position and has to shift its later entries, while a record
        // appends; neither may copy a value.
        o.SetRecord(record);
        Counted::copies = 0;
        for (int i = 0; i < 1000; ++i) o.emplace(std::to_string(i), Counted{});  // "10" goes before "2": shifts too
        EXPECT_EQ(o.size(), 1000u);
        EXPECT_EQ(Counted::copies, 0) << (record ? "record" : "map");
    }
    Json big = Json::object();
    for (int i = 0; i < 300; ++i) big[std::to_string(i)] = Json::array({i, "x"});
    EXPECT_EQ(big["299"][0], 299);
    // rfind with position 0 matches only at the start, so this checks the prefix. Keys sort as
    // text, which puts 10 right after 1.
    EXPECT_EQ(Enc(big).rfind(R"({"0":[0,"x"],"1":[1,"x"],"10":[10,)", 0), 0u);
}

TEST(JsonWriter, RecordsKeepDeclaredOrder) {
    Json r = pl::JsonRecord();
    r["code"] = 0;
    r["res"] = "x";
    r["nonce"] = 5;
    EXPECT_EQ(Enc(r), R"({"code":0,"res":"x","nonce":5})");
    Json copy = r;  // copies keep the order
    copy["a"] = 1;
    EXPECT_EQ(Enc(copy), R"({"code":0,"res":"x","nonce":5,"a":1})");
    // Clearing the flag sorts the entries already there, so nonce now comes before res.
    pl::JsonSetRecord(copy, false);
    EXPECT_EQ(Enc(copy), R"({"a":1,"code":0,"nonce":5,"res":"x"})");
}

TEST(JsonWriter, Numbers) {
    struct Case {
        Json in;
        const char* out;
    } cases[] = {
        {Json(12.0), "12"},
        {Json(-0.5), "-0.5"},
        {Json(0.1), "0.1"},
        {Json(1e20), "100000000000000000000"},
        {Json(1e21), "1e+21"},
        {Json(1.5e-7), "1.5e-7"},
        {Json(0.000001), "0.000001"},
        {Json(123456789.125), "123456789.125"},
        {Json(0.0), "0"},
        {Json(-0.0), "0"},  // the reader takes "-0" as the integer 0
        {Json(int64_t(-9007199254740993)), "-9007199254740993"},
        {Json(uint64_t(18446744073709551615ull)), "18446744073709551615"},
        {Json(2.675), "2.675"},
    };
    // Plain digits reach up to 1e20 and down to 0.000001; 1e21 and 1.5e-7 take an exponent.
    // -9007199254740993 is one step beyond what a double holds exactly, so it shows that integers
    // are not written by way of a double.
    for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.out);
    EXPECT_FALSE(pl::JsonEncode(Json(std::nan(""))).ok());
    EXPECT_FALSE(pl::JsonEncode(Json(std::numeric_limits<double>::infinity())).ok());
    // The encoder refuses a NaN, but the dump has no way to report an error and writes null in its
    // place.
    EXPECT_EQ(pl::JsonDump(Json::array({1, std::nan("")})), "[1,null]");
}

TEST(JsonWriter, TextEscapes) {
    struct Case {
        std::string in;
        bool html;
        std::string out;
    } cases[] = {
        {"<b>&", true, R"("\u003cb\u003e\u0026")"},
        {"<b>&", false, R"("<b>&")"},
        {"a\"b\\c", true, R"("a\"b\\c")"},
        {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), true, R"("\u0001\u001f")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", false, R"("\u2028\u2029")"},
        {"ok\xff", true, R"("ok\ufffd")"},
        {"\xe4\xb8", true, R"("\ufffd\ufffd")"},                   // cut sequence
        {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},         // surrogate
        {"\xc0\xaf", true, R"("\ufffd\ufffd")"},                   // overlong
        {"\xe4\xb8\xad\xf0\x9f\x98\x80", true, "\"\xe4\xb8\xad\xf0\x9f\x98\x80\""},
        {"\x7f", true, "\"\x7f\""},
    };
    // Each byte of a broken UTF-8 sequence becomes its own replacement character: two for the cut
    // one, three for the surrogate. U+2028 and U+2029 are escaped even with HTML escaping off.
    for (const auto& c : cases) EXPECT_EQ(Enc(Json(c.in), c.html), c.out) << c.in;
}

TEST(JsonWriter, NullEmptyListAndBinary) {
    Json m = Json::object();
    m["absent_list"] = nullptr;
    m["empty"] = Json::array();
    m["obj"] = Json::object();
    m["bytes"] = Json::binary({'h', 'i', '!', '?'});
    // Binary is written as base64 text; the four bytes end in two padding signs. A null and an
    // empty list stay distinct.
    EXPECT_EQ(Enc(m), R"({"absent_list":null,"bytes":"aGkhPw==","empty":[],"obj":{}})");
}

TEST(JsonWriter, Indent) {
    Json m = pl::JsonDecode(R"({"b":[1,{"x":"<"}],"a":{},"c":[]})").value();
    // Each level is indented by four spaces, empty objects and lists stay on one line, and HTML
    // escaping applies here too.
    EXPECT_EQ(pl::JsonEncodeIndent(m).value(),
              "{\n    \"a\": {},\n    \"b\": [\n        1,\n        {\n            \"x\": \"\\u003c\"\n        }\n    ],\n"
              "    \"c\": []\n}");
}

TEST(JsonReader, Errors) {
    // JsonDecode wants one whole value and refuses what follows it, while JsonDecodeFirst stops
    // after the first value. Their errors for empty input differ too.
    EXPECT_EQ(pl::JsonDecode("").err().Error(), "unexpected end of JSON input");
    EXPECT_EQ(pl::JsonDecodeFirst("  ").err().Error(), "EOF");
    EXPECT_FALSE(pl::JsonDecode("{\"a\":1} x").ok());
    auto first = pl::JsonDecodeFirst("{\"a\":1} trailing");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value()["a"], 1);
    EXPECT_FALSE(pl::JsonDecode("{\"a\":").ok());
    // Invalid UTF-8 inside a text does not fail the decode.
    auto bad = pl::JsonDecode("\"a\xff\"");
    ASSERT_TRUE(bad.ok());
    // The bad byte is replaced by U+FFFD, which is ef bf bd in UTF-8.
    EXPECT_EQ(bad.value().get<std::string>(), "a\xef\xbf\xbd");
    // Duplicate keys: the last one wins.
    EXPECT_EQ(pl::JsonDecode(R"({"a":1,"a":2})").value()["a"], 2);
}

// A NUL byte is no end of input: a whole text holding one is refused (as the entry scanner
// refuses it); a first-value read ignores it after the value like any other trailing byte.
TEST(JsonReader, NulIsNoEndOfInput) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after a NUL; as a plain C string each text would end there and
    // might pass as valid.
    for (const std::string text : {"null\0"s, "[1]\0zz"s, "{\"a\":1}\0"s, "\0"s, "\"a\0b\""s, "[1,\0 2]"s})
        EXPECT_FALSE(pl::JsonDecode(text).ok()) << pl::JsonDump(Json(text));
    // The three bytes of [1] take offsets 0 to 2, so the NUL is at 3.
    EXPECT_EQ(pl::JsonDecode("[1]\0zz"s).err().Error(), "json: invalid character NUL at offset 3");
    EXPECT_EQ(pl::JsonDecodeFirst("[1]\0zz"s).value(), Json::array({1}));
    // Here the NUL stands inside the value, so reading only the first value does not help.
    EXPECT_FALSE(pl::JsonDecodeFirst("[1,\0 2]"s).ok());
    EXPECT_FALSE(pl::JsonDecodeMemberItems("{\"a\":[1]}\0"s, [](const std::string&, Json&) { return pl::Err(); }).ok());
}

TEST(JsonReader, NestingIsBounded) {
    // Repeats the opening text depth times, puts a 1 in the middle and closes it all again. An
    // opening such as {"a":[ adds two levels per round, which is why the mixed cases use half the
    // bound.
    auto nest = [](int depth, const char* open, const char* close) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += open;
        s += "1";
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {nest(pl::kJsonMaxDepth, "[", "]"), true},
        {nest(pl::kJsonMaxDepth + 1, "[", "]"), false},
        {nest(pl::kJsonMaxDepth / 2, "{\"a\":[", "]}"), true},
        {"[" + nest(pl::kJsonMaxDepth / 2, "{\"a\":[", "]}") + "]", false},
        {nest(pl::kJsonMaxDepth, "{\"a\":", "}"), true},
        {nest(pl::kJsonMaxDepth + 1, "{\"a\":", "}"), false},
        {"{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}", false},
        // Unfinished deep text: refused for its depth before the end is missed.
        {std::string(100000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // Both readers must keep the same bound.
        for (auto decode : {pl::JsonDecode, pl::JsonDecodeFirst}) {
            auto v = decode(c.text);
            EXPECT_EQ(v.ok(), c.ok);
            if (v.ok()) {
                // Whatever the reader gives, the writer writes back.
                auto text = pl::JsonEncode(v.value());
                ASSERT_TRUE(text.ok());
                EXPECT_EQ(pl::JsonDecode(text.value()).value(), v.value());
            } else if (c.text.size() > 2 * pl::kJsonMaxDepth) {
                EXPECT_NE(v.err().Error().find("nesting"), std::string::npos) << v.err().Error();
            }
        }
    }
}

TEST(JsonWriter, RefusesValuesNestedBeyondItsBound) {
    Json deep = 1;
    // Built by hand, since the reader would not give a value this deep. Moving the inner value
    // avoids copying the whole chain in every round.
    for (int i = 0; i < 4 * pl::kJsonMaxDepth; ++i) deep = Json::array({std::move(deep)});
    auto text = pl::JsonEncode(deep);
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.err().Error().find("nesting"), std::string::npos);
    // The dump gives up on the whole value, not just on the part beyond the bound.
    EXPECT_EQ(pl::JsonDump(deep), "null");
}

struct Inner {
    std::string name;
    PL_RECORD(Inner, PL_FIELD(name, "name"))
};

// One field of each kind the records support. The order in PL_RECORD, not that of the members,
// sets the order in the output.
struct Sample {
    double open = 0;
    int64_t sort = 0;
    std::string key;
    bool on = false;
    std::vector<Json> rules;
    // Unset is written as null and an empty list as [], so the two stay apart.
    std::optional<std::vector<std::string>> tags;
    std::string notes;
    Inner inner;
    std::map<std::string, int> counts;
    // Declared without a JSON name, so the member's own name is the key.
    int B = 0;
    PL_RECORD(Sample, PL_FIELD(open, "open"), PL_FIELD(sort, "sort"), PL_FIELD(key, "key"), PL_FIELD(on, "on"),
              PL_FIELD(rules, "rules"), PL_FIELD(tags, "tags"), PL_FIELD_OMITEMPTY(notes, "notes"),
              PL_FIELD(inner, "inner"), PL_FIELD(counts, "counts"), PL_FIELD_PLAIN(B))
};

TEST(Records, WrittenInDeclaredOrderWithListsKeptApart) {
    Sample s;
    s.open = 1;
    s.key = "k";
    // A std::map sorts its keys, so a is written before z although the record around it keeps its
    // declared order.
    s.counts = {{"z", 1}, {"a", 2}};
    EXPECT_EQ(Enc(pl::ToJson(s)),
              R"({"open":1,"sort":0,"key":"k","on":false,"rules":[],"tags":null,"inner":{"name":""},)"
              R"("counts":{"a":2,"z":1},"B":0})");
    // An empty list is now set, so tags turns from null to [], and notes appears because it is no
    // longer empty.
    s.tags = std::vector<std::string>{};
    s.notes = "n";
    auto out = Enc(pl::ToJson(s));
    EXPECT_NE(out.find(R"("tags":[],"notes":"n")"), std::string::npos) << out;
}

// Both fields are written as null when empty, unlike the plain list in Sample.
struct Listed {
    std::vector<std::string> names;
    std::map<std::string, Json> extra;
    PL_RECORD(Listed, PL_FIELD_NULLEMPTY(names, "names"), PL_FIELD_NULLEMPTY(extra, "extra"))
};

// Written straight to text, a record gives the bytes its value gives.
TEST(Records, WrittenAsTextTheSameAsTheirValue) {
    // The first sample stays at its defaults; the others hold the awkward values: escapes and
    // broken UTF-8, numbers around the switch to an exponent, negative zero, the smallest integer
    // and nested records.
    std::vector<Sample> samples(6);
    samples[1].open = 0.1;
    samples[1].sort = -7;
    samples[1].key = "<a href=\"x\">&\u2028\x01\xff\xe4\xb8\xad";
    samples[1].on = true;
    samples[1].rules = {Json(nullptr), pl::JsonDecode(R"({"z":[1,2.5,"x"],"a":{}})").value(), Json::array()};
    samples[1].tags = std::vector<std::string>{"t", ""};
    samples[1].notes = "n";
    samples[1].inner.name = "\t";
    samples[1].counts = {{"\xe4\xb8\xad", 1}, {"B", 2}, {"a", -3}};
    samples[2].open = 1e21;
    samples[2].tags = std::vector<std::string>{};
    samples[3].open = -0.0;
    samples[3].sort = INT64_MIN;
    samples[4].open = 1e-7;
    samples[5].open = 123456.789;
    samples[5].rules = {pl::JsonRecord()};
    // y is put in before b, so a writer that sorted nested records would be caught.
    samples[5].rules[0]["y"] = 1;
    samples[5].rules[0]["b"] = Json::array();
    samples[5].rules[0]["b"].push_back(pl::JsonRecord());
    for (const auto& s : samples) {
        for (bool html : {true, false}) {
            // Text already in the string has to survive, since the function appends.
            std::string text = "lead:";
            ASSERT_FALSE(pl::AppendJsonText(text, s, html));
            EXPECT_EQ(text, "lead:" + Enc(pl::ToJson(s), html));
        }
    }
    for (const Listed& l : {Listed{}, Listed{{"a"}, {{"k", Json(1)}}}}) {
        std::string text;
        ASSERT_FALSE(pl::AppendJsonText(text, l));
        EXPECT_EQ(text, Enc(pl::ToJson(l)));
    }
    Sample bad;
    bad.open = std::nan("");
    std::string text;
    // The direct way must refuse a NaN just as the encoder does.
    EXPECT_TRUE(pl::AppendJsonText(text, bad));
}

TEST(Records, StructToMapSortsKeysAndUsesMemberNameWithoutTag) {
    Sample s;
    Json m = pl::StructToMap(s);
    // The result is a map and not a record, so its keys are sorted and the capital B comes first
    // although it was declared last.
    EXPECT_FALSE(pl::JsonIsRecord(m));
    EXPECT_TRUE(m.contains("B"));
    EXPECT_EQ(m.begin().key(), "B");
}

TEST(Records, MapToStructMatchesNamesWithoutCase) {
    Sample s;
    s.key = "keep";
    // Keys match whatever their case, and the unknown one is ignored. b reaches the member B
    // because no field is named b exactly.
    auto in = pl::JsonDecode(R"({"OPEN":2,"Sort":5.9,"unknown":1,"inner":{"NAME":"x"},"rules":[1,"a"],"b":7})").value();
    ASSERT_FALSE(pl::MapToStruct(in, s));
    EXPECT_EQ(s.open, 2);
    EXPECT_EQ(s.sort, 5);  // fraction dropped
    EXPECT_EQ(s.key, "keep");  // not named: unchanged
    EXPECT_EQ(s.inner.name, "x");
    EXPECT_EQ(s.rules.size(), 2u);
    EXPECT_EQ(s.B, 7);
}

TEST(Records, MapToStructKindErrorsNameTheField) {
    struct Case {
        const char* in;
        const char* field;
    } cases[] = {
        {R"({"sort":"5"})", "'sort'"},
        {R"({"on":1})", "'on'"},
        {R"({"key":5})", "'key'"},
        {R"({"rules":{}})", "'rules'"},
        {R"({"inner":{"name":true}})", "'name'"},
        {R"({"tags":["a",1]})", "'tags[1]'"},
    };
    // The message names the innermost field, so a bad name inside inner is reported as 'name', and
    // a list element carries its index.
    for (const auto& c : cases) {
        Sample s;
        auto err = pl::MapToStruct(pl::JsonDecode(c.in).value(), s);
        ASSERT_TRUE(err) << c.in;
        EXPECT_NE(err.Error().find(c.field), std::string::npos) << err.Error();
    }
}

// A number beyond the field's range is an error (a cast of it is undefined), whatever its form.
TEST(Records, NumbersOutOfTheFieldsRangeAreErrors) {
    // The defaults are 7, so a field that was not written cannot pass for a result of 0 or of a
    // limit.
    struct Small {
        int32_t i = 7;
        uint16_t u = 7;
        int64_t l = 7;
        uint64_t ul = 7;
        PL_RECORD(Small, PL_FIELD(i, "i"), PL_FIELD(u, "u"), PL_FIELD(l, "l"), PL_FIELD(ul, "ul"))
    };
    const char* refused[] = {
        R"({"l":1.99e24})", R"({"l":9223372036854775808})", R"({"l":-9.3e18})", R"({"l":1e308})",
        R"({"i":2147483648})", R"({"i":-2147483649})", R"({"i":3e9})", R"({"u":-1})", R"({"u":65536})",
        R"({"u":-1.5})", R"({"ul":-1})", R"({"ul":1.8446744073709552e19})",
    };
    for (const char* in : refused) {
        Small s;
        auto j = pl::JsonDecode(in);
        // The text itself is valid JSON, so the refusal has to come from filling the struct.
        // 9223372036854775808, for one, is 2^63 and one more than int64_t holds.
        ASSERT_TRUE(j.ok()) << in;
        auto err = pl::MapToStruct(*j, s);
        ASSERT_TRUE(err) << in;
        EXPECT_NE(err.Error().find("out of its range"), std::string::npos) << err.Error();
    }
    Small s;
    // The fraction is dropped before the range is checked: -2147483648.9 becomes the smallest
    // int32_t and 65535.5 the largest uint16_t. In the same way -0.5 below becomes 0, while -1.5
    // above became -1 and was refused.
    ASSERT_FALSE(pl::MapToStruct(pl::JsonDecode(R"({"i":-2147483648.9,"u":65535.5,"l":-9223372036854775808,)"
                                                R"("ul":18446744073709551615})").value(), s));
    EXPECT_EQ(s.i, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(s.u, 65535);
    EXPECT_EQ(s.l, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(s.ul, std::numeric_limits<uint64_t>::max());
    ASSERT_FALSE(pl::MapToStruct(pl::JsonDecode(R"({"u":-0.5,"l":9.2e18})").value(), s));
    EXPECT_EQ(s.u, 0);
    EXPECT_EQ(s.l, 9200000000000000000);
}

// Stored data keeps a field as it was under null; request parameters refuse a null wherever a
// value is read, except where null has a meaning: an optional, a Json value, a list the record
// writes as null when empty.
TEST(Records, NullKeepsStoredFieldsAndIsRefusedInParameters) {
    // Each default differs from the empty value of its type, so a field cleared by a null would
    // show in the comparison.
    struct WithNulls {
        int64_t n = 5;
        bool on = true;
        std::vector<std::string> list{"x"};
        std::vector<std::string> nullable{"x"};
        std::optional<int64_t> opt = 3;
        Json any = 1;
        Inner inner{"i"};
        PL_RECORD(WithNulls, PL_FIELD(n, "n"), PL_FIELD(on, "on"), PL_FIELD(list, "list"),
                  PL_FIELD_NULLEMPTY(nullable, "nullable"), PL_FIELD(opt, "opt"), PL_FIELD(any, "any"),
                  PL_FIELD(inner, "inner"))
    };
    struct Case {
        const char* in;
        const char* error;  // of ParamsToStruct; MapToStruct keeps the field
    } cases[] = {
        {R"({"n":null})", "'n' expected type 'int', got unconvertible type 'null'"},
        {R"({"on":null})", "'on' expected type 'bool', got unconvertible type 'null'"},
        {R"({"list":null})", "'list' expected type 'slice', got unconvertible type 'null'"},
        {R"({"inner":null})", "'inner' expected type 'struct', got unconvertible type 'null'"},
        {R"({"inner":{"name":null}})", "'name' expected type 'string', got unconvertible type 'null'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Json in = pl::JsonDecode(c.in).value();
        WithNulls kept;
        EXPECT_FALSE(pl::MapToStruct(in, kept));
        // Compared as JSON, so one check covers every field, the nested record included.
        EXPECT_EQ(pl::ToJson(kept), pl::ToJson(WithNulls{}));
        WithNulls strict;
        EXPECT_EQ(pl::ParamsToStruct(in, strict).Error(), c.error);
    }
    WithNulls s;
    // A null inside a list is refused too, and the message gives its index.
    EXPECT_EQ(pl::ParamsToStruct(pl::JsonDecode(R"({"list":["a",null]})").value(), s).Error(),
              "'list[1]' expected type 'string', got unconvertible type 'null'");
    // In these three a null is a value of its own, so it replaces the defaults x, 3 and 1 instead
    // of keeping them.
    ASSERT_FALSE(pl::ParamsToStruct(pl::JsonDecode(R"({"nullable":null,"opt":null,"any":null})").value(), s));
    EXPECT_TRUE(s.nullable.empty());
    EXPECT_FALSE(s.opt.has_value());
    EXPECT_TRUE(s.any.is_null());
}

TEST(Records, ExactNameWinsOverFoldedName) {
    struct Two {
        int a = 0;
        int A = 0;
        PL_RECORD(Two, PL_FIELD(a, "a"), PL_FIELD(A, "A"))
    } t;
    // Without regard to case each key would fit both members. A comes first in the text, so taking
    // the first loose match would put 1 into a.
    ASSERT_FALSE(pl::MapToStruct(pl::JsonDecode(R"({"A":1,"a":2})").value(), t));
    EXPECT_EQ(t.a, 2);
    EXPECT_EQ(t.A, 1);
}

}  // namespace
