// Fuzz target for the key record decoder and the RFC 3339 reader.
//
// The first byte picks the decoding mode; the rest is the input.  Besides
// memory and undefined-behaviour faults, these properties must hold:
//  - whatever a decoding leaves in the record encodes, and the encoding is
//    one strict JSON object without raw "<", ">", "&" or control bytes;
//  - decoding that encoding gives the same record back;
//  - a stored value that decodes is valid JSON text;
//  - a date-time that parses formats, and the formatted text parses to the
//    same time.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "keys/key_info.h"
#include "keys/key_time.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto mode = data[0] & 1 ? tandrel::JSONInput::kExactlyOne : tandrel::JSONInput::kFirstValue;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  tandrel::PublicKeyInfo record;
  const auto decoded = tandrel::DecodeJSON(in, mode, &record);
  if (decoded && mode == tandrel::JSONInput::kExactlyOne) {
    Check(nlohmann::json::accept(in), "a decoded stored value is JSON");
  }

  const auto encoded = tandrel::EncodeJSON(record);
  Check(encoded.has_value(), "a decoded record encodes");
  for (char c : *encoded) {
    Check(c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 0x20, "no raw <, >, & or controls");
  }
  Check(nlohmann::json::accept(*encoded), "the encoding is JSON");
  tandrel::PublicKeyInfo again;
  Check(tandrel::DecodeJSON(*encoded, tandrel::JSONInput::kExactlyOne, &again).has_value(), "the encoding decodes");
  Check(again == record, "the encoding decodes to the same record");

  if (const auto t = tandrel::ParseRFC3339(in)) {
    const auto text = tandrel::FormatRFC3339(*t);
    Check(text.has_value(), "a parsed time formats");
    const auto back = tandrel::ParseRFC3339(*text);
    Check(back.has_value() && *back == *t, "a formatted time parses to the same time");
  }
  return 0;
}
