/*
 * Pins down the text forms of a public key record and of the time inside it. The time tests check
 * formatting and parsing on their own; the JSON tests build on them, since a record's addTime is
 * written and read in that same form. Expected values are exact strings or whole records held in
 * tables, and a loop runs each row. The encoder is checked byte for byte, the decoder by what it
 * changes in a record that is already filled, and a last test sends one record through both.
 */
#include "keys/key_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/strings.h"

namespace tandrel {
namespace {

constexpr int64_t k20240509 = 1715248408;  // 2024-05-09T09:53:28Z

// The seconds fix the instant and the offset, in seconds east of UTC, only moves the printed
// clock: 09:53:28Z with 19800 prints as 15:23:28+05:30. Trailing zeros of the fraction are
// dropped, so 123400000 ns prints as .1234, and a zero fraction prints no point at all.
TEST(KeyTime, Format) {
  // A default Time is the first instant of year 1, not of 1970. Years 0 to 9999 can be printed,
  // judged after the offset is applied: 253402300799 is the last second of 9999 in UTC, but with
  // an offset of 3600 the local year is 10000 and formatting fails. The INT64 limits must fail in
  // the same way.
  struct Case {
    Time t;
    std::string want;  // empty: error
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{k20240509, 0, 0}, "2024-05-09T09:53:28Z"},
      {Time{k20240509, 123400000, 0}, "2024-05-09T09:53:28.1234Z"},
      {Time{k20240509, 1, 0}, "2024-05-09T09:53:28.000000001Z"},
      {Time{k20240509, 999999999, 0}, "2024-05-09T09:53:28.999999999Z"},
      {Time{k20240509, 500000000, 19800}, "2024-05-09T15:23:28.5+05:30"},
      {Time{k20240509, 0, -8 * 3600}, "2024-05-09T01:53:28-08:00"},
      {Time{951825600, 0, 0}, "2000-02-29T12:00:00Z"},
      {Time{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {Time{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
      // The year counts in the time's own zone.
      {Time{253402300799, 0, 3600}, ""},
      {Time{-62167219200, 0, -60}, ""},
      {Time{253402300800, 0, 0}, ""},
      {Time{-62167219201, 0, 0}, ""},
      {Time{INT64_MAX, 0, 0}, ""},
      {Time{INT64_MIN, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    auto got = FormatRFC3339(c.t);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.t.unix_seconds << " gave " << got.value_or("");
    } else {
      // An assertion that fails leaves the test here, so the dereference below is reached only
      // with a value. The error text is read only when the check fails.
      ASSERT_TRUE(got.has_value()) << c.want << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Parsing is strict: upper-case T and Z, a four-digit year, a zone with its colon, at least one
// digit after a point and nothing after the zone. Days are checked against the month and leap
// year, so 2023-02-29 is refused while 2000-02-29 passes. Second 60 is refused, as are offsets
// with hour 24 or minute 60.
TEST(KeyTime, Parse) {
  struct Case {
    // Fraction digits past the ninth are cut off, not rounded: .123456789999 gives 123456789 ns.
    std::string in;
    bool ok;
    // Compared only when ok is true, so the empty value in the failing rows means nothing.
    Time want;
  } cases[] = {
      {"2024-05-09T09:53:28Z", true, {k20240509, 0, 0}},
      {"2024-05-09T15:23:28.5+05:30", true, {k20240509, 500000000, 19800}},
      {"2024-05-09T01:53:28-08:00", true, {k20240509, 0, -28800}},
      {"2024-05-09T09:53:28.123456789999Z", true, {k20240509, 123456789, 0}},  // digits past nine dropped
      {"2024-05-09T09:53:28.000Z", true, {k20240509, 0, 0}},
      {"2000-02-29T12:00:00Z", true, {951825600, 0, 0}},
      {"0001-01-01T00:00:00Z", true, Time{}},
      {"0000-01-01T00:00:00Z", true, {-62167219200, 0, 0}},
      {"2024-05-09T09:53:28-00:00", true, {k20240509, 0, 0}},
      {"2023-02-29T12:00:00Z", false, {}},
      {"2024-04-31T12:00:00Z", false, {}},
      {"2024-13-01T12:00:00Z", false, {}},
      {"2024-00-01T12:00:00Z", false, {}},
      {"2024-05-09T24:00:00Z", false, {}},
      {"2024-05-09T09:60:00Z", false, {}},
      {"2024-05-09T09:53:60Z", false, {}},
      {"2024-05-09t09:53:28Z", false, {}},
      {"2024-05-09T09:53:28z", false, {}},
      {"2024-05-09 09:53:28Z", false, {}},
      {"2024-05-09T09:53:28", false, {}},
      {"2024-05-09T09:53:28.Z", false, {}},
      {"2024-05-09T09:53:28+24:00", false, {}},
      {"2024-05-09T09:53:28+05:60", false, {}},
      {"2024-05-09T09:53:28+0530", false, {}},
      {"2024-05-09T09:53:28Z ", false, {}},
      {"24-05-09T09:53:28Z", false, {}},
      {"+2024-05-09T09:53:28Z", false, {}},
      {"", false, {}},
      {"yesterday", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Changes the zone of the whole process, so the old setting has to be put back before other tests
// run.
TEST(KeyTime, NowTakesTheLocalOffset) {
  const char* old = getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv. From here on,
  // old only tells whether TZ was set at all.
  const std::string saved = old ? old : "";
  setenv("TZ", "XYZ-5:30", 1);  // POSIX form: 5h30 east of UTC
  // Makes the C library read TZ again; changing the variable alone need not affect later local
  // time conversions.
  tzset();
  const Time t = Time::Now();
  setenv("TZ", "UTC0", 1);
  tzset();
  const Time u = Time::Now();
  // An unset TZ is removed again rather than set to an empty string, because the two can select
  // different zones.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();

  // 5 * 3600 + 30 * 60 = 19800.
  EXPECT_EQ(t.offset, 19800);
  EXPECT_EQ(u.offset, 0);
  EXPECT_TRUE(FormatRFC3339(t)->ends_with("+05:30"));
  EXPECT_TRUE(FormatRFC3339(u)->ends_with("Z"));
  EXPECT_GT(t.unix_seconds, k20240509);
}

// Arguments follow the member order of PublicKeyInfo. Four of the five are strings, so the
// compiler won't notice two of them swapped.
PublicKeyInfo Rec(std::string key, std::string uid, std::string dev, Time t, std::string status) {
  return PublicKeyInfo{std::move(key), std::move(uid), std::move(dev), t, std::move(status)};
}

TEST(KeyInfoJSON, EncodeBytes) {
  struct Case {
    PublicKeyInfo in;
    // Raw literals are broken off where a real byte must appear, as with 0x7f, which is written
    // unescaped. Inputs holding a NUL are built with an explicit length, or the string would end
    // at it.
    std::string want;
  } cases[] = {
      {PublicKeyInfo{}, R"({"publicKey":"","uid":"","deviceId":"","addTime":"0001-01-01T00:00:00Z","status":""})"},
      {Rec("ssh-ed25519 AAAAC3 me@host", "u1", "d1", Time{k20240509, 123400000, 7200}, "grant"),
       R"({"publicKey":"ssh-ed25519 AAAAC3 me@host","uid":"u1","deviceId":"d1","addTime":"2024-05-09T11:53:28.1234+02:00","status":"grant"})"},
      {Rec("a<b>&c", "\"q\"\\", "", Time{k20240509, 0, 0}, "pending"),
       R"({"publicKey":"a\u003cb\u003e\u0026c","uid":"\"q\"\\","deviceId":"","addTime":"2024-05-09T09:53:28Z","status":"pending"})"},
      {Rec(std::string("\b\f\n\r\t\x01\x1f\x7f", 8), std::string("\0", 1), "", Time{}, ""),
       R"({"publicKey":"\b\f\n\r\t\u0001\u001f)" "\x7f" R"(","uid":"\u0000","deviceId":"","addTime":"0001-01-01T00:00:00Z","status":""})"},
      // U+2028/U+2029 escaped; other non-ASCII kept, U+FFFD itself too;
      // each byte of invalid UTF-8 (stray, truncated, surrogate) is \ufffd.
      {Rec("\xe2\x80\xa8\xe2\x80\xa9 h\xc3\xa9 \xef\xbf\xbd", "\xff", "\xe2\x80", Time{}, "\xed\xa0\x80"),
       R"({"publicKey":"\u2028\u2029 h)" "\xc3\xa9 \xef\xbf\xbd" R"(","uid":"\ufffd","deviceId":"\ufffd\ufffd","addTime":"0001-01-01T00:00:00Z","status":"\ufffd\ufffd\ufffd"})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeJSON(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(KeyInfoJSON, EncodeCutString) {
  // The longest prefix whose JSON string fits, cut between characters.
  struct Case {
    std::string in;
    // Counts the finished JSON string, both quotes and all escapes included. "a<" needs 1 + 1 + 6
    // + 1 = 9 bytes, so with a bound of 8 only the "a" stays. For the long row, (16384 - 2) / 6
    // gives 2730 whole escapes.
    size_t max_bytes;
    // Writing stops at the first character that does not fit, even if a later one would: with 5
    // bytes the four-byte character needs 6, so the x after it is left out too.
    size_t kept;  // bytes of `in` written
  } cases[] = {
      {"", 2, 0},
      {"abc", 5, 3},
      {"abcd", 5, 3},
      {"a<", 8, 1},    // \u003c is not split
      {"a<", 9, 2},
      {"a\"", 4, 1},  // nor \"
      {"h\xc3\xa9", 4, 1},  // nor a character of two bytes
      {"h\xc3\xa9", 5, 3},
      {"\xf0\x9f\x98\x80x", 5, 0},
      {"\xff\xff", 9, 1},  // each stray byte is \ufffd
      {"\xe2\x80\xa8", 7, 0},  // U+2028 is \u2028
      {std::string(1 << 20, '<'), 16 * 1024, 2730},
  };
  for (const auto& c : cases) {
    // Both strings start with a byte of their own, which shows that the call appends and does not
    // overwrite. It is taken off again in the size check below.
    std::string got = "x", want = "x";
    const bool whole = AppendJSONString(got, c.in, c.max_bytes);
    // Without a bound the kept prefix is encoded in full, so a cut string must equal the encoding
    // of a shorter input, closing quote included.
    AppendJSONString(want, c.in.substr(0, c.kept));
    EXPECT_EQ(got, want) << c.in.substr(0, 20) << " " << c.max_bytes;
    EXPECT_LE(got.size() - 1, c.max_bytes);
    // The return value tells whether all of the input was written, which is true for an empty
    // input as well.
    EXPECT_EQ(whole, c.kept == c.in.size()) << c.in.substr(0, 20);
  }
}

// A time that cannot be formatted fails the whole encoding. In a list, one such record is enough,
// even after a good one.
TEST(KeyInfoJSON, EncodeFailsOnYearOutOfRange) {
  EXPECT_FALSE(EncodeJSON(Rec("k", "", "", Time{253402300800, 0, 0}, "")).has_value());
  std::vector<PublicKeyInfo> list = {Rec("k", "", "", Time{}, ""), Rec("k", "", "", Time{INT64_MIN, 0, 0}, "")};
  EXPECT_FALSE(EncodeJSON(list).has_value());
}

TEST(KeyInfoJSON, EncodeList) {
  // An empty list is written as null, not as [], so readers of the output have to accept both null
  // and an array.
  EXPECT_EQ(*EncodeJSON(std::vector<PublicKeyInfo>{}), "null");
  std::vector<PublicKeyInfo> list = {Rec("a", "", "", Time{}, "grant"), Rec("b", "", "", Time{}, "pending")};
  EXPECT_EQ(*EncodeJSON(list),
            R"([{"publicKey":"a","uid":"","deviceId":"","addTime":"0001-01-01T00:00:00Z","status":"grant"},)"
            R"({"publicKey":"b","uid":"","deviceId":"","addTime":"0001-01-01T00:00:00Z","status":"pending"}])");
}

TEST(KeyInfoJSON, Decode) {
  const PublicKeyInfo pre = Rec("pre-key", "pre-uid", "pre-dev", Time{k20240509, 0, 0}, "pre");
  struct Case {
    std::string in;
    // kExactlyOne allows only white space after the value; kFirstValue stops at the end of the
    // first value and ignores the rest, even garbage. In both modes that first value must itself
    // be well formed and be an object or null.
    JSONInput mode;
    bool ok;
    PublicKeyInfo want;  // decoded into a copy of `pre`
  } cases[] = {
      {R"({"publicKey":"ssh-a","uid":"u","deviceId":"d","addTime":"2024-05-09T11:53:28.5+02:00","status":"grant"})",
       JSONInput::kExactlyOne, true, Rec("ssh-a", "u", "d", Time{k20240509, 500000000, 7200}, "grant")},
      // Names match exactly or without regard to case (also U+212A and U+017F).
      {R"({"PUBLICKEY":"k","Uid":"u","DEVICEid":"d","STATUS":"s"})", JSONInput::kExactlyOne, true,
       Rec("k", "u", "d", pre.AddTime, "s")},
      {R"({"public\u212aey":"k","\u017ftatus":"s"})", JSONInput::kExactlyOne, true,
       Rec("k", pre.Uid, pre.DeviceId, pre.AddTime, "s")},
      {R"({"public_key":"k","uidx":"u"})", JSONInput::kExactlyOne, true, pre},
      // Members apply in order; null and absence leave fields as they were.
      {R"({"publicKey":"b","publickey":"a"})", JSONInput::kExactlyOne, true,
       Rec("a", pre.Uid, pre.DeviceId, pre.AddTime, pre.Status)},
      {R"({"uid":"a","uid":null,"addTime":null,"status":null})", JSONInput::kExactlyOne, true,
       Rec(pre.Publickey, "a", pre.DeviceId, pre.AddTime, pre.Status)},
      {"{}", JSONInput::kExactlyOne, true, pre},
      {" null ", JSONInput::kExactlyOne, true, pre},
      // Unknown members are ignored whatever their value.
      {R"({"x":{"a":[1,{"uid":"no"}],"b":true},"y":[],"z":-1.5e3,"publicKey":"k"})", JSONInput::kExactlyOne,
       true, Rec("k", pre.Uid, pre.DeviceId, pre.AddTime, pre.Status)},
      {R"({"publicKey":"a\u0026b\n\ud83d\ude00"})", JSONInput::kExactlyOne, true,
       Rec("a&b\n\xf0\x9f\x98\x80", pre.Uid, pre.DeviceId, pre.AddTime, pre.Status)},
      // Wrong types.
      {R"({"uid":5})", JSONInput::kExactlyOne, false, {}},
      {R"({"uid":true})", JSONInput::kExactlyOne, false, {}},
      {R"({"uid":{}})", JSONInput::kExactlyOne, false, {}},
      {R"({"status":["grant"]})", JSONInput::kExactlyOne, false, {}},
      {R"({"addTime":5})", JSONInput::kExactlyOne, false, {}},
      {R"({"addTime":"yesterday"})", JSONInput::kExactlyOne, false, {}},
      {R"({"addTime":"2024-05-09T09:53:28"})", JSONInput::kExactlyOne, false, {}},
      {"[]", JSONInput::kExactlyOne, false, {}},
      {"[{\"publicKey\":\"k\"}]", JSONInput::kFirstValue, false, {}},
      {"5", JSONInput::kExactlyOne, false, {}},
      {"\"ssh-rsa\"", JSONInput::kExactlyOne, false, {}},
      {"true", JSONInput::kFirstValue, false, {}},
      // Syntax.
      {"", JSONInput::kFirstValue, false, {}},
      {"  ", JSONInput::kExactlyOne, false, {}},
      {"{", JSONInput::kFirstValue, false, {}},
      {R"({"publicKey":"k",})", JSONInput::kFirstValue, false, {}},
      {R"({'publicKey':'k'})", JSONInput::kFirstValue, false, {}},
      {"\xef\xbb\xbf{}", JSONInput::kFirstValue, false, {}},
      {"{\"publicKey\":\"\xff\"}", JSONInput::kFirstValue, false, {}},
      {R"({"publicKey":"\ud800"})", JSONInput::kFirstValue, false, {}},
      {"{\"publicKey\":\"a\nb\"}", JSONInput::kFirstValue, false, {}},
      // A stored value is exactly one value; a body's first value counts.
      {"{\"publicKey\":\"k\"} \n\t", JSONInput::kExactlyOne, true,
       Rec("k", pre.Uid, pre.DeviceId, pre.AddTime, pre.Status)},
      {R"({"publicKey":"k"} {"publicKey":"j"})", JSONInput::kExactlyOne, false, {}},
      {R"({"publicKey":"k"} {"publicKey":"j"})", JSONInput::kFirstValue, true,
       Rec("k", pre.Uid, pre.DeviceId, pre.AddTime, pre.Status)},
      {R"({"publicKey":"k"}garbage{)", JSONInput::kFirstValue, true,
       Rec("k", pre.Uid, pre.DeviceId, pre.AddTime, pre.Status)},
      {"null x", JSONInput::kFirstValue, true, pre},
      {"null x", JSONInput::kExactlyOne, false, {}},
      // The encoder's own form, as stored, at the edges of what it may hold.
      {R"({"publicKey":"k","uid":"u","deviceId":"d","addTime":"yesterday","status":"s"})", JSONInput::kExactlyOne,
       false, {}},
      {"{\"publicKey\":\"k\",\"uid\":\"u\tv\",\"deviceId\":\"d\",\"addTime\":\"2024-05-09T09:53:28Z\",\"status\":\"s\"}",
       JSONInput::kExactlyOne, false, {}},
      {R"({"publicKey":"k","uid":"u","deviceId":"d","addTime":"2024-05-09T09:53:28Z","status":"s"}x)",
       JSONInput::kExactlyOne, false, {}},
      {R"({"publicKey":"k","uid":"u","deviceId":"d","addTime":"2024-05-09T09:53:28Z","status":"s"}x)",
       JSONInput::kFirstValue, true, Rec("k", "u", "d", Time{k20240509, 0, 0}, "s")},
      {R"({"publicKey":"k","uid":"u\"","deviceId":"d","addTime":"2024-05-09T09:53:28Z","status":"s"} )",
       JSONInput::kExactlyOne, true, Rec("k", "u\"", "d", Time{k20240509, 0, 0}, "s")},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh copy, since decoding leaves fields that the input does not name as
    // they were, and values from one row would show up in the next.
    PublicKeyInfo got = pre;
    auto st = DecodeJSON(c.in, c.mode, &got);
    ASSERT_EQ(st.has_value(), c.ok) << base::Quote(c.in) << (st ? "" : ": " + st.error().text());
    // After a failure the record's contents are not checked, so nothing here promises that it is
    // unchanged.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << base::Quote(c.in);
    }
  }
}

TEST(KeyInfoJSON, RoundTrip) {
  // Holds characters that the encoder escapes, a fraction of 10 ns and a negative offset. Its text
  // is valid UTF-8 throughout, because an invalid byte would come back as U+FFFD and the records
  // would differ.
  const PublicKeyInfo in = Rec("ssh-rsa AAAA x&y<z>", "u\x01", "d\xe2\x80\xa8", Time{k20240509, 10, -3600}, "grant");
  auto json = EncodeJSON(in);
  ASSERT_TRUE(json.has_value());
  // Shows that the escapes really are in the JSON, so the equality below also proves that the
  // decoder undoes them.
  EXPECT_NE(json->find("x\\u0026y\\u003cz\\u003e"), std::string::npos);
  PublicKeyInfo out;
  ASSERT_TRUE(DecodeJSON(*json, JSONInput::kExactlyOne, &out).has_value());
  EXPECT_EQ(out, in);
}

}  // namespace
}  // namespace tandrel
