/*
 * Turns the JSON text of a scenario into a Scenario and deals out its steps call by call.
 * LoadScenario reads the file and ParseScenario checks it section by section, stopping at the
 * first mistake, so a caller gets either a complete Scenario or an error that says what is wrong.
 * The steps then go to a Script, whose Reset and Next share one lock, so a scenario can be
 * replaced while calls are being answered.
 */
#include "scenario.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <initializer_list>
#include <sstream>

#include <fmt/format.h>

namespace emulator {
namespace {

using nlohmann::json;

// Makes a misspelt member an error instead of a setting that is silently ignored. It also proves
// that `obj` is an object, which the lookups after it depend on. Names must match exactly, and an
// empty object passes.
base::Status OnlyKeys(const json& obj, std::string_view where, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return base::Fail(fmt::format("{}: must be an object", where));
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (auto key : keys) known = known || key == k;
    if (!known) return base::Fail(fmt::format("{}: unknown member \"{}\"", where, k));
  }
  return base::OK();
}

// Two digits make one byte: "0a" gives 0 * 16 + 10 = 10. Either case is accepted, spaces and a
// "0x" prefix are not, and an empty string gives zero bytes.
base::Result<std::string> HexDecode(const std::string& hex, std::string_view where) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return base::Fail(fmt::format("{}: odd number of hex digits", where));
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(fmt::format("{}: not a hex digit", where));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The value is written back to text because protobuf's JSON parser reads text. With its default
// options a field that the message type lacks is an error.
base::Status FromJson(const json& value, google::protobuf::Message* msg, std::string_view where) {
  auto st = google::protobuf::util::JsonStringToMessage(value.dump(), msg);
  if (!st.ok()) return base::Fail(fmt::format("{}: {}", where, std::string(st.message())));
  return base::OK();
}

// Returns `fallback` only when the key is absent; a null or mistyped value is an error. `obj` must
// already be known to be an object.
base::Result<int64_t> Millis(const json& obj, const char* key, int64_t fallback, std::string_view where) {
  if (!obj.contains(key)) return fallback;
  const json& v = obj[key];
  // 1.5 and 1000.0 are refused, since they are not integers in JSON form. A number too large for
  // int64_t turns negative in the conversion and is refused too.
  if (!v.is_number_integer() || v.get<int64_t>() < 0) {
    return base::Fail(fmt::format("{}.{}: must be a non-negative integer", where, key));
  }
  return v.get<int64_t>();
}

// Reads one step for method `m`, whose response type decides which "reply" members are valid.
// `where` is the step's place in the scenario, such as methods.Install[0], and starts each error
// text.
base::Result<Step> ParseStep(const Method& m, const json& j, const std::string& where) {
  if (auto s = OnlyKeys(j, where, {"reply", "reply_hex", "error", "device", "delay_ms"}); !s) return base::Fail(s.error());
  Step step;
  // Each contains() counts as 0 or 1. A step with reply and delay_ms gives 1 and passes; reply
  // with error gives 2, and delay_ms alone gives 0, so both are refused.
  int kinds = j.contains("reply") + j.contains("reply_hex") + j.contains("error") + j.contains("device");
  if (kinds != 1) return base::Fail(fmt::format("{}: needs exactly one of reply, reply_hex, error, device", where));
  auto delay = Millis(j, "delay_ms", 0, where);
  if (!delay) return base::Fail(delay.error());
  step.delay = std::chrono::milliseconds(*delay);
  if (j.contains("reply")) {
    auto msg = m.new_response();
    if (auto s = FromJson(j["reply"], msg.get(), where + ".reply"); !s) return base::Fail(s.error());
    step.kind = Step::Kind::kReply;
    // Kept as serialized bytes, the same form that reply_hex gives, so both become the same kind
    // of step. Only reply_hex can hold bytes that are no valid response.
    step.reply = msg->SerializeAsString();
  } else if (j.contains("reply_hex")) {
    if (!j["reply_hex"].is_string()) return base::Fail(where + ".reply_hex: must be a string");
    auto bytes = HexDecode(j["reply_hex"].get<std::string>(), where + ".reply_hex");
    if (!bytes) return base::Fail(bytes.error());
    step.kind = Step::Kind::kReply;
    step.reply = *bytes;
  } else if (j.contains("error")) {
    const json& e = j["error"];
    if (auto s = OnlyKeys(e, where + ".error", {"code", "message"}); !s) return base::Fail(s.error());
    // Accepts a name or a number: 5 becomes "5", which ParseStatusCode reads as NOT_FOUND. A
    // missing code or one of another type becomes empty text, which the check below refuses.
    std::string code = !e.contains("code")          ? ""
                       : e["code"].is_string()      ? e["code"].get<std::string>()
                       : e["code"].is_number_integer() ? std::to_string(e["code"].get<int64_t>())
                                                        : "";
    auto parsed = ParseStatusCode(code);
    // OK parses as a code, but an error step must fail the call, so 0, "0" and "OK" are refused.
    if (!parsed || *parsed == grpc::StatusCode::OK) {
      return base::Fail(fmt::format("{}.error.code: not an error code", where));
    }
    step.kind = Step::Kind::kError;
    step.code = *parsed;
    if (e.contains("message")) {
      if (!e["message"].is_string()) return base::Fail(where + ".error.message: must be a string");
      step.message = e["message"].get<std::string>();
    }
  } else {
    // Only the literal true passes; false, 1 and "true" are errors.
    if (j["device"] != true) return base::Fail(where + ".device: must be true");
    step.kind = Step::Kind::kDevice;
  }
  return step;
}

// `s` comes in with its present values, and members missing from `j` leave them as they are. On an
// error `s` may be partly changed, so the caller must drop it, as ParseScenario does.
base::Status ParseInstall(const json& j, InstallSettings& s) {
  constexpr std::string_view where = "install";
  if (auto st = OnlyKeys(j, where, {"appid", "installing_ms", "reply", "chunk_bytes", "chunk_delay_ms", "idle_timeout_ms"}); !st) {
    return st;
  }
  if (j.contains("appid")) {
    if (!j["appid"].is_string()) return base::Fail("install.appid: must be a string");
    s.appid = j["appid"].get<std::string>();
  }
  if (j.contains("reply")) {
    if (j["reply"] == "installed") {
      s.reply_when_downloaded = false;
    } else if (j["reply"] == "downloaded") {
      s.reply_when_downloaded = true;
    } else {
      return base::Fail("install.reply: must be \"installed\" or \"downloaded\"");
    }
  }
  auto installing = Millis(j, "installing_ms", s.installing.count(), where);
  // Millis serves for a byte count too, since the check is the same: an integer, not negative.
  auto chunk = Millis(j, "chunk_bytes", static_cast<int64_t>(s.fetch.chunk_bytes), where);
  auto delay = Millis(j, "chunk_delay_ms", s.fetch.chunk_delay.count(), where);
  auto idle = Millis(j, "idle_timeout_ms", s.fetch.idle_timeout.count(), where);
  // All four results are checked before the first is dereferenced below.
  for (auto* r : {&installing, &chunk, &delay, &idle}) {
    if (!*r) return base::Fail(r->error());
  }
  // Millis lets 0 through, which suits a pause, but a transfer that reads at most 0 bytes at a
  // time could not advance.
  if (*chunk == 0) return base::Fail("install.chunk_bytes: must be positive");
  s.installing = std::chrono::milliseconds(*installing);
  s.fetch.chunk_bytes = static_cast<size_t>(*chunk);
  s.fetch.chunk_delay = std::chrono::milliseconds(*delay);
  s.fetch.idle_timeout = std::chrono::milliseconds(*idle);
  return base::OK();
}

}  // namespace

base::Result<Scenario> ParseScenario(std::string_view text) {
  json root;
  // Syntax errors arrive as exceptions; they are turned into a Result here so that callers have
  // one way to handle failure.
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail(fmt::format("scenario: {}", e.what()));
  }
  if (auto s = OnlyKeys(root, "scenario", {"admins", "install", "apps", "methods"}); !s) return base::Fail(s.error());
  Scenario sc;
  if (root.contains("admins")) {
    if (!root["admins"].is_array()) return base::Fail("admins: must be a list of user ids");
    for (const json& a : root["admins"]) {
      if (!a.is_string()) return base::Fail("admins: must be a list of user ids");
      sc.admins.insert(a.get<std::string>());
    }
  }
  if (root.contains("install")) {
    if (auto s = ParseInstall(root["install"], sc.install); !s) return base::Fail(s.error());
  }
  if (root.contains("apps")) {
    if (!root["apps"].is_array()) return base::Fail("apps: must be a list of records");
    std::vector<AppInfo> apps;
    for (size_t i = 0; i < root["apps"].size(); ++i) {
      AppInfo info;
      if (auto s = FromJson(root["apps"][i], &info, fmt::format("apps[{}]", i)); !s) return base::Fail(s.error());
      apps.push_back(info);
    }
    // Set even for an empty list. "apps": [] therefore replaces the device's records with none,
    // while a scenario without "apps" leaves them alone when it is applied.
    sc.apps = std::move(apps);
  }
  if (root.contains("methods")) {
    const json& methods = root["methods"];
    if (!methods.is_object()) return base::Fail("methods: must be an object");
    // A method's value is either one step or a list of steps; a single step is stored as a list of
    // one.
    for (const auto& [name, value] : methods.items()) {
      const Method* m = FindMethod(name);
      if (m == nullptr) return base::Fail(fmt::format("methods: unknown method \"{}\"", name));
      std::vector<Step> steps;
      if (value.is_array()) {
        // An empty list would make Script::Next act as if the method were not listed, so it is
        // refused instead.
        if (value.empty()) return base::Fail(fmt::format("methods.{}: empty list", name));
        for (size_t i = 0; i < value.size(); ++i) {
          auto step = ParseStep(*m, value[i], fmt::format("methods.{}[{}]", name, i));
          if (!step) return base::Fail(step.error());
          steps.push_back(std::move(*step));
        }
      } else {
        auto step = ParseStep(*m, value, fmt::format("methods.{}", name));
        if (!step) return base::Fail(step.error());
        steps.push_back(std::move(*step));
      }
      sc.steps[m->id] = std::move(steps);
    }
  }
  return sc;
}

// An empty file is an error, because empty text is not JSON; the smallest valid scenario is {}.
base::Result<Scenario> LoadScenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return ParseScenario(text.str());
}

// Steps and positions change under one lock, so Next cannot pair new steps with an old position.
// Every method starts again at its first step.
void Script::Reset(std::map<MethodId, std::vector<Step>> steps) {
  std::lock_guard<std::mutex> lock(mu_);
  steps_ = std::move(steps);
  next_.clear();
}

// Deals out a method's steps in order and then repeats the last one: with three steps, calls get
// steps 0, 1, 2, 2 and so on. The step is returned as a copy, made while the lock is held, since a
// later Reset destroys the stored ones.
Step Script::Next(MethodId m) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = steps_.find(m);
  // A method that the scenario does not list gets a default Step, and no position is kept for it.
  if (it == steps_.end() || it->second.empty()) return Step{};
  // The first use of a method creates its position as 0.
  size_t& i = next_[m];
  const Step& step = it->second[std::min(i, it->second.size() - 1)];
  // The position stops at the list's size, 3 for three steps, and the min above turns that into
  // index 2.
  if (i < it->second.size()) ++i;
  return step;
}

}  // namespace emulator
