// tandrel-emulator: the device's system API for development and tests.
//
//   tandrel-emulator certs DIR [--server-name NAME] [--days N]
//   tandrel-emulator serve (--socket PATH --certs DIR | --listen HOST:PORT)
//                          [--scenario FILE] [--calls FILE] [--packages DIR]
//                          [--ready FILE]
//
// serve: with --socket, gRPC over TLS on the Unix socket PATH, with the
// server key pair DIR/server.{crt,key}; clients must present a certificate
// signed by DIR/box.crt.  With --listen, plain gRPC on a TCP address (port 0:
// one the system picks).  --scenario: see scenario.h; SIGHUP reads it again.
// --calls: the call records (recorder.h).  --packages: where downloaded
// packages are kept.  --ready: written, whole, once the server accepts calls
// and again after each SIGHUP:
//   {"pid": 123, "address": "unix:/...", "port": 0, "generation": 1,
//    "error": ""}
// (generation counts loads of the scenario; error holds the last failed
// reload's reason, in which case the previous scenario stays in force).
// SIGTERM or SIGINT stops the server.
#include <signal.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"
#include "certs.h"
#include "device.h"
#include "recorder.h"
#include "scenario.h"
#include "services.h"

namespace emulator {
namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  tandrel-emulator certs DIR [--server-name NAME] [--days N]\n"
    "  tandrel-emulator serve (--socket PATH --certs DIR | --listen HOST:PORT)\n"
    "                         [--scenario FILE] [--calls FILE] [--packages DIR] [--ready FILE]\n";

int UsageError(const std::string& why) {
  std::fprintf(stderr, "tandrel-emulator: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Parses "--name value" pairs into `out`; only names in `known` are allowed.
base::Status ParseFlags(const std::vector<std::string>& args, const std::vector<std::string>& known,
                        std::map<std::string, std::string>& out, std::vector<std::string>& positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return base::Fail(fmt::format("flag --{} needs a value", name));
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return base::Fail(fmt::format("unknown flag --{}", name));
    }
    out[name] = value;
  }
  return base::OK();
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteReady(const std::string& path, const std::string& address, int port, int generation,
                const std::string& error) {
  if (path.empty()) return;
  nlohmann::json j = {{"pid", ::getpid()}, {"address", address}, {"port", port},
                      {"generation", generation}, {"error", error}};
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump() << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

void Apply(const Scenario& sc, Device& device, Script& script, Handler& handler) {
  device.SetAdmins(sc.admins);
  if (sc.apps) device.SetApps(*sc.apps);
  script.Reset(sc.steps);
  handler.SetInstallSettings(sc.install);
}

int Certs(const std::vector<std::string>& args) {
  std::map<std::string, std::string> flags;
  std::vector<std::string> pos;
  if (auto s = ParseFlags(args, {"server-name", "days"}, flags, pos); !s) return UsageError(s.error().text());
  if (pos.size() != 1) return UsageError("certs needs one directory");
  CertOptions o;
  if (flags.contains("server-name")) o.server_name = flags["server-name"];
  if (flags.contains("days")) o.days = std::atoi(flags["days"].c_str());
  if (o.days <= 0 || o.server_name.empty()) return UsageError("bad --days or --server-name");
  if (auto s = MakeCertificates(pos[0], o); !s) {
    std::fprintf(stderr, "tandrel-emulator: %s\n", s.error().text().c_str());
    return 1;
  }
  return 0;
}

int Serve(const std::vector<std::string>& args) {
  std::map<std::string, std::string> f;
  std::vector<std::string> pos;
  if (auto s = ParseFlags(args, {"socket", "certs", "listen", "scenario", "calls", "packages", "ready"}, f, pos); !s) {
    return UsageError(s.error().text());
  }
  if (!pos.empty()) return UsageError("unexpected argument " + pos[0]);
  if (f.contains("socket") == f.contains("listen")) return UsageError("give either --socket or --listen");
  if (f.contains("socket") && !f.contains("certs")) return UsageError("--socket needs --certs");

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Scenario scenario;
  if (f.contains("scenario")) {
    auto sc = LoadScenario(f["scenario"]);
    if (!sc) {
      std::fprintf(stderr, "tandrel-emulator: %s\n", sc.error().text().c_str());
      return 1;
    }
    scenario = std::move(*sc);
  }
  auto recorder = Recorder::Open(f["calls"]);
  if (!recorder) {
    std::fprintf(stderr, "tandrel-emulator: %s\n", recorder.error().text().c_str());
    return 1;
  }
  std::string packages = f["packages"];
  if (!packages.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(packages, ec);
  }

  Device device;
  Script script;
  Handler handler(device, script, **recorder, packages);
  Apply(scenario, device, script, handler);
  PackageManagerService pm(handler);
  UserManagerService um(handler);

  grpc::ServerBuilder builder;
  std::string address;
  int port = 0;
  if (f.contains("socket")) {
    std::string dir = f["certs"];
    auto ca = ReadFile(dir + "/box.crt");
    auto crt = ReadFile(dir + "/server.crt");
    auto key = ReadFile(dir + "/server.key");
    for (auto* r : {&ca, &crt, &key}) {
      if (!*r) {
        std::fprintf(stderr, "tandrel-emulator: %s\n", r->error().text().c_str());
        return 1;
      }
    }
    grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    opts.pem_root_certs = *ca;
    opts.pem_key_cert_pairs.push_back({*key, *crt});
    std::filesystem::path sock(f["socket"]);
    std::error_code ec;
    if (sock.has_parent_path()) std::filesystem::create_directories(sock.parent_path(), ec);
    std::filesystem::remove(sock, ec);  // a stale socket of an earlier run
    address = "unix:" + std::filesystem::absolute(sock).string();
    builder.AddListeningPort(address, grpc::SslServerCredentials(opts));
  } else {
    address = f["listen"];
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  }
  builder.RegisterService(&pm);
  builder.RegisterService(&um);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "tandrel-emulator: cannot listen on %s\n", address.c_str());
    return 1;
  }
  int generation = 1;
  WriteReady(f["ready"], address, port, generation, "");
  base::Logf("serving on {}{}", address, port > 0 ? fmt::format(" (port {})", port) : "");

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGHUP) {
      std::string error;
      if (f.contains("scenario")) {
        auto sc = LoadScenario(f["scenario"]);
        if (sc) {
          Apply(*sc, device, script, handler);
        } else {
          error = sc.error().text();
          base::Logf("scenario not reloaded: {}", error);
        }
      }
      WriteReady(f["ready"], address, port, ++generation, error);
      continue;
    }
    break;
  }
  base::Log("stopping");
  // Calls still running (a download, a delayed reply) are cancelled after a
  // short grace; the process ends even if one of them does not notice.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  grpc::Server* srv = server.get();
  std::thread([srv, done] {
    srv->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    done->set_value();
  }).detach();
  stopped.wait_for(std::chrono::seconds(2));
  std::_Exit(0);
}

}  // namespace
}  // namespace emulator

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return emulator::UsageError("no command");
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "certs") return emulator::Certs(args);
  if (cmd == "serve") return emulator::Serve(args);
  return emulator::UsageError("unknown command " + cmd);
}
