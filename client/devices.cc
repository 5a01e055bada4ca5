/*
 * Keeps the list of known devices in a JSON file and picks the one that a command acts on.
 * LoadDevices reads and validates the file through FromJson, DeviceFromJson and CheckDevice;
 * UpdateDevices wraps that in a lock, lets the caller change the list and writes it back through
 * ToJson. ResolveDevice then chooses by flag, environment or default. The Check functions hold the
 * rules for single values, and their errors say what to enter instead.
 */
#include "client/devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/file_lock.h"
#include "base/strings.h"
#include "client/curl.h"

namespace client {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kFile = "devices.json";
// A separate file, because an atomic write commonly replaces the file it writes: a lock on
// devices.json itself would stay with the old file while another process locks the new one.
constexpr std::string_view kLock = "devices.lock";

// Plain ASCII ranges, so the locale has no say and bytes of 0x80 and above are refused whether
// char is signed or not.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True when every byte of `s` is alphanumeric or one of `extra`.
bool OnlyOf(std::string_view s, std::string_view extra) {
  // An empty `s` passes, so callers test for emptiness themselves.
  for (char c : s) {
    if (!IsAlnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A text for messages: quoted, with control bytes and invisible characters
// escaped.
std::string Q(std::string_view s) { return base::Quote(s); }

// ordered_json keeps insertion order, so the file lists the members in this order. An absent
// ingress or user is written as null, which OptionalText reads back as absent.
Json ToJsonDevice(const Device& d) {
  Json j;
  j["name"] = d.name;
  j["host"] = d.host;
  j["sshPort"] = d.ssh_port;
  j["login"] = d.login;
  j["ingress"] = d.ingress ? Json(*d.ingress) : Json(nullptr);
  j["rsyncPort"] = d.rsync_port;
  j["domain"] = d.domain;
  j["user"] = d.user ? Json(*d.user) : Json(nullptr);
  return j;
}

base::Result<std::string> Text(const Json& obj, const char* member) {
  auto it = obj.find(member);
  if (it == obj.end() || !it->is_string()) return base::Fail(std::string("\"") + member + "\" is not a text");
  return it->get<std::string>();
}

// Two layers: a failed Result means a wrong type, while a good Result with an empty optional means
// the member is missing or null.
base::Result<std::optional<std::string>> OptionalText(const Json& obj, const char* member) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return base::Fail(std::string("\"") + member + "\" is neither a text nor null");
  return std::optional<std::string>(it->get<std::string>());
}

base::Result<int> Port(const Json& obj, const char* member) {
  auto it = obj.find(member);
  if (it == obj.end() || !it->is_number_integer()) return base::Fail(std::string("\"") + member + "\" is not a number");
  // Read as a wide integer and checked before narrowing: 4294967318 cast to a 32-bit int first
  // would turn into 22 and pass as a port.
  const auto v = it->get<long long>();
  if (v < 1 || v > 65535) return base::Fail(std::string("\"") + member + "\" is not a port (1 to 65535)");
  return static_cast<int>(v);
}

// Stops at the first bad member. Members it does not know are ignored, so they are gone after the
// next UpdateDevices.
base::Result<Device> DeviceFromJson(const Json& j) {
  if (!j.is_object()) return base::Fail("a device is not a JSON object");
  Device d;
  auto name = Text(j, "name");
  if (!name) return base::Fail(name.error());
  d.name = *name;
  // Works only once d.name is set, which is why the name is read first; later errors can then say
  // which device in the file is at fault.
  auto with_name = [&](const base::Error& e) { return base::Fail("device " + Q(d.name) + ": " + e.text()); };
  auto host = Text(j, "host");
  if (!host) return with_name(host.error());
  d.host = *host;
  auto ssh_port = Port(j, "sshPort");
  if (!ssh_port) return with_name(ssh_port.error());
  d.ssh_port = *ssh_port;
  auto login = Text(j, "login");
  if (!login) return with_name(login.error());
  d.login = *login;
  auto ingress = OptionalText(j, "ingress");
  if (!ingress) return with_name(ingress.error());
  d.ingress = *ingress;
  auto rsync_port = Port(j, "rsyncPort");
  if (!rsync_port) return with_name(rsync_port.error());
  d.rsync_port = *rsync_port;
  auto domain = Text(j, "domain");
  if (!domain) return with_name(domain.error());
  d.domain = *domain;
  auto user = OptionalText(j, "user");
  if (!user) return with_name(user.error());
  d.user = *user;
  // The steps above prove only types and port ranges; this applies the rules for the contents, so
  // a file edited by hand meets them too.
  if (auto st = CheckDevice(d); !st) return with_name(st.error());
  return d;
}

}  // namespace

// Compares exact bytes, case included. The pointer leads into the vector, so adding or removing
// devices can leave it dangling.
Device* DeviceList::Find(std::string_view name) {
  for (auto& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

const Device* DeviceList::Find(std::string_view name) const {
  // Lets both overloads share one search; the cast does no harm because the other overload changes
  // nothing, and the result is const again.
  return const_cast<DeviceList*>(this)->Find(name);
}

std::string DeviceList::Names() const {
  if (devices.empty()) return "none";
  std::string out;
  for (const auto& d : devices) out += (out.empty() ? "" : ", ") + d.name;
  return out;
}

base::Error DeviceList::Unknown(std::string_view name) const {
  return base::Error("no device named " + Q(name) + "; known devices: " + Names());
}

base::Status CheckName(std::string_view name) {
  // The emptiness test must stay ahead of name[0]; a first character that is a letter or digit
  // also rules out names such as "-x" and "..".
  if (name.empty() || name.size() > 64 || !IsAlnum(name[0]) || !OnlyOf(name, "._-")) {
    return base::Fail("bad device name " + Q(name) +
                      ": use up to 64 letters, digits, '.', '_' or '-', beginning with a letter or digit");
  }
  return base::OK();
}

base::Status CheckHost(std::string_view host) {
  // A host name, an IPv4 address or a bare IPv6 address; never anything
  // that ssh could read as an option.
  if (host.empty() || host.size() > 253 || host[0] == '-' || !OnlyOf(host, ".-_:")) {
    return base::Fail("bad host " + Q(host) + ": give a host name or an IP address, such as 192.168.1.20");
  }
  return base::OK();
}

base::Result<int> ParsePort(std::string_view text, std::string_view flag) {
  int v = 0;
  bool good = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') {
      good = false;
      break;
    }
    // Builds the value digit by digit: "8443" goes 8, 84, 844, 8443. "65536" is all digits but
    // fails the range test below, as does "0"; the caller's flag name goes into the message.
    v = v * 10 + (c - '0');
  }
  if (!good || v < 1 || v > 65535) {
    return base::Fail("bad " + std::string(flag) + " " + Q(text) + ": give a port number from 1 to 65535");
  }
  return v;
}

base::Status CheckLogin(std::string_view login) {
  // The leading '-' is refused so that the login cannot be taken for an option on a command line.
  if (login.empty() || login.size() > 32 || login[0] == '-' || !OnlyOf(login, "._-")) {
    return base::Fail("bad login " + Q(login) + ": give the device's SSH login name, such as box");
  }
  return base::OK();
}

base::Result<std::string> CheckIngress(std::string_view url_in) {
  std::string url(url_in);
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto bad = [&](std::string_view why) {
    return base::Fail("bad ingress URL " + Q(url_in) + ": " + std::string(why) +
                      "; give one such as http://192.168.1.20 or https://box.example:8443");
  };
  for (char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return bad("it holds blanks or control characters");
  }
  auto loaded = Curl();
  if (!loaded) return base::Fail(loaded.error());
  const CurlApi& c = **loaded;
  CURLU* u = c.url();
  if (u == nullptr) return base::Fail("out of memory");
  // Releases the URL handle on each of the returns below.
  struct Free {
    const CurlApi& c;
    CURLU* u;
    ~Free() { c.url_cleanup(u); }
  } free_u{c, u};
  if (c.url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return bad("it is not a URL");
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* v = nullptr;
    // A part that the URL lacks comes back as an error code and becomes nullopt. The text belongs
    // to libcurl, so it is copied and then released with libcurl's own free.
    if (c.url_get(u, which, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    c.free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return bad("it must begin with http:// or https://");
  auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return bad("it names no host");
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) {
    return bad("it must not hold a user or password (they come from --user and the password prompt)");
  }
  if (part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT)) return bad("it must not have a query or fragment");
  return url;
}

base::Status CheckDomain(std::string_view domain) {
  // Emptiness is tested first because front() and back() need at least one character.
  // "quorrel.box" passes; ".box", "box." and "a..b" do not.
  bool good = !domain.empty() && domain.size() <= 253 && domain.front() != '.' && domain.back() != '.' &&
              domain.front() != '-' && OnlyOf(domain, ".-") && domain.find("..") == std::string_view::npos;
  if (!good) return base::Fail("bad domain " + Q(domain) + ": give the device's application domain, such as quorrel.box");
  return base::OK();
}

base::Status CheckUser(std::string_view user) {
  // Ids are opaque texts of the platform; they travel as one word, so only
  // what cannot be shown or typed is refused.
  bool good = !user.empty() && user.size() <= 256;
  for (char c : user) {
    // Spaces and bytes from 0x80 up pass, so ids in UTF-8 are accepted; the cast keeps those bytes
    // from looking like control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) good = false;
  }
  if (!good) return base::Fail("bad user " + Q(user) + ": give the user id you sign in to the device with");
  return base::OK();
}

// Reports the first rule broken. It runs for each device whenever the list is loaded, so it has to
// stay cheap.
base::Status CheckDevice(const Device& d) {
  if (auto st = CheckName(d.name); !st) return st;
  if (auto st = CheckHost(d.host); !st) return st;
  if (auto st = CheckLogin(d.login); !st) return st;
  if (d.ingress) {
    // Checked in full (CheckIngress) when it was set; here only what a
    // hand-edited file could break, without loading libcurl for every list.
    const std::string& url = *d.ingress;
    // back() is reached only when a prefix matched, so an empty text fails without touching it.
    bool good = (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) && url.back() != '/';
    for (char c : url) good = good && static_cast<unsigned char>(c) > 0x20 && c != 0x7F;
    if (!good) return base::Fail("bad ingress URL " + Q(url) + ": give one such as http://192.168.1.20");
  }
  if (auto st = CheckDomain(d.domain); !st) return st;
  if (d.user) {
    if (auto st = CheckUser(*d.user); !st) return st;
  }
  if (d.ssh_port < 1 || d.ssh_port > 65535 || d.rsync_port < 1 || d.rsync_port > 65535) {
    return base::Fail("a port is not from 1 to 65535");
  }
  return base::OK();
}

std::string ToJson(const DeviceList& list) {
  Json j;
  // No default is kept as an empty string in memory and as null in the file; FromJson maps it
  // back.
  j["default"] = list.default_name.empty() ? Json(nullptr) : Json(list.default_name);
  j["devices"] = Json::array();
  for (const auto& d : list.devices) j["devices"].push_back(ToJsonDevice(d));
  return j.dump(2) + "\n";
}

base::Result<DeviceList> FromJson(std::string_view text) {
  // The last argument turns exceptions off, so a syntax error yields a discarded value instead of
  // a throw.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return base::Fail("it is not JSON");
  if (!j.is_object()) return base::Fail("it is not a JSON object");
  DeviceList list;
  auto devices = j.find("devices");
  if (devices == j.end() || !devices->is_array()) return base::Fail("\"devices\" is not a list");
  for (const auto& dj : *devices) {
    auto d = DeviceFromJson(dj);
    if (!d) return base::Fail(d.error());
    // Names must be unique because Find returns the first match and would hide a second.
    if (list.Find(d->name)) return base::Fail("device " + Q(d->name) + " is listed twice");
    list.devices.push_back(std::move(*d));
  }
  auto def = OptionalText(j, "default");
  if (!def) return base::Fail(def.error());
  list.default_name = def->value_or("");
  // A default exists exactly when there are devices: an empty list with a default fails, and so
  // does a filled list without one. The second half then demands that the default name a listed
  // device.
  if (list.default_name.empty() != list.devices.empty() ||
      (!list.default_name.empty() && !list.Find(list.default_name))) {
    return base::Fail("the default " + Q(list.default_name) + " is not a listed device");
  }
  return list;
}

base::Result<DeviceList> LoadDevices(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet means no devices, which is how a first UpdateDevices can start. Other failures
    // stay errors, so an unreadable list is not taken for an empty one and written over.
    if (errno == ENOENT) return DeviceList{};
    return base::Fail("cannot read the device list " + path + ": " + base::ErrnoText(errno));
  }
  auto text = base::ReadAll(fd, path);
  ::close(fd);
  if (!text) return base::Fail("cannot read the device list: " + text.error().text());
  auto list = FromJson(*text);
  if (!list) {
    return base::Fail("the device list " + path + " is damaged (" + list.error().text() +
                      "); mend or remove it by hand, it is not overwritten");
  }
  return list;
}

// If `change` fails, nothing is written. It must leave default_name empty exactly when the list is
// empty and otherwise naming a listed device, or the next LoadDevices refuses the file.
base::Status UpdateDevices(const std::string& dir, const std::function<base::Status(DeviceList&)>& change) {
  // Taken before the load and held until return: two commands that each add a device would
  // otherwise start from the same list, and the later write would drop the other's device.
  auto lock = base::FileLock::Exclusive(dir + "/" + std::string(kLock));
  if (!lock) return base::Fail(lock.error());
  auto list = LoadDevices(dir);
  if (!list) return base::Fail(list.error());
  if (auto st = change(*list); !st) return st;
  const std::string path = dir + "/" + std::string(kFile);
  if (auto st = base::WriteFileAtomically(path, ToJson(*list), 0600); !st) {
    return base::Fail("cannot write the device list: " + st.error().text());
  }
  return base::OK();
}

base::Result<Device> ResolveDevice(const DeviceList& list, std::string_view flag, std::string_view env) {
  // An empty flag or variable counts as not given. With default "a" and the variable "b", no flag
  // picks "b" and a flag of "c" picks "c".
  std::string_view name = !flag.empty() ? flag : env;
  if (name.empty()) {
    if (list.devices.empty()) {
      return base::Fail("no device yet: add one with tandrelctl device add NAME --host HOST");
    }
    // In a list from LoadDevices this name is set and listed, since FromJson insists on it.
    name = list.default_name;
  }
  const Device* d = list.Find(name);
  if (d == nullptr) {
    const std::string from = !flag.empty() ? "" : " (from $TANDREL_DEVICE)";
    return base::Fail("no device named " + Q(name) + from + "; known devices: " + list.Names() +
                      " (tandrelctl device ls)");
  }
  // A copy, so the result does not depend on how long the list lives.
  return *d;
}

}  // namespace client
