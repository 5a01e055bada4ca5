// Test support: a small PKI written as PEM files, temporary directories,
// files, and environment variables set for the length of a scope.
#pragma once

#include <optional>
#include <string>

namespace sdk_test {

// Keys are P-256; certificates are valid from an hour ago for a day.
// Files written by WritePki into `dir`:
//   ca.crt            the device CA ("box.crt" on a device)
//   server.crt/.key   server certificate for "localhost", signed by ca
//   app.crt/.key      client certificate, signed by ca
//   other_ca.crt      an unrelated CA
//   rogue.crt/.key    client certificate signed by other_ca
//   foreign.crt/.key  server certificate for "localhost" signed by other_ca
//   wrongname.crt/.key server certificate for "box.example", signed by ca
//   no_cert.pem       PEM text holding only a private key
// Aborts the test program on an OpenSSL failure.
void WritePki(const std::string& dir);

// The whole content of a file; empty if it cannot be read.
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

// A fresh temporary directory, removed with its content on destruction.
// Only the process that made it removes it: a forked child that shares the
// object leaves it to its parent.  A death test's statement that ends the
// process without unwinding (_exit) calls Remove() first, since a death
// test child of the "threadsafe" style makes a directory of its own.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Removes the directory now (in the process that made it); idempotent.
  void Remove();

 private:
  std::string path_;
  int owner_;  // the process that made it
};

// Sets (or, with nullopt, unsets) an environment variable; restores the
// earlier state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace sdk_test
