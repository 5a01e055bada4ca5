// build: a build context sent to the bridge's build as a tar stream, the
// upload bar on a terminal, then the bridge's output and exit status.
#include <cstdlib>

#include "client/commands.h"
#include "client/context_tar.h"
#include "base/strings.h"
#include "client/upload.h"

namespace client {
namespace {

// The name the bar shows for the context: its directory's own name.
std::string ContextLabel(const std::string& dir) {
  std::string label = dir;
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    label = real;
    std::free(real);
  }
  while (label.size() > 1 && label.ends_with('/')) label.pop_back();
  const size_t slash = label.rfind('/');
  if (slash != std::string::npos && slash + 1 < label.size()) label = label.substr(slash + 1);
  return "context " + base::Visible(label);
}

}  // namespace

std::unique_ptr<cli::Command> BuildCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "build [DIR] -t TAG";
  c->short_text = "build an image on the device from a build context";
  c->long_text =
      "Sends the build context DIR (default .) to the device, which builds the image from DIR's\n"
      "Dockerfile and pushes it to the device's registry as TAG.  DIR/.dockerignore leaves paths\n"
      "out as the container engines read it; the Dockerfile and .dockerignore are always sent.\n"
      "On a terminal an upload bar comes first.  The exit status is the device's.";
  c->Flags().String("tag", 't', "", "the image's `TAG`, e.g. demo/app:1");
  c->Flags().MarkRequired("tag");
  c->run = [&s](cli::Command& self, const std::vector<std::string>& args) -> base::Status {
    if (args.size() > 1) {
      return base::Fail("build takes at most one directory, the context; got " + std::to_string(args.size()) +
                        " arguments");
    }
    const std::string dir = args.empty() ? "." : args[0];
    auto entries = ListContext(dir);
    if (!entries) return base::Fail(entries.error());
    auto total = ContextTarSize(*entries);
    if (!total) return base::Fail(total.error());

    auto d = s.CurrentDevice();
    if (!d) return base::Fail(d.error());
    auto ch = s.OpenChannel(*d);
    if (!ch) return base::Fail(ch.error());
    UploadBar bar(ContextLabel(dir), *total);
    auto up = Upload::Start(*ch, {"build", "--tag", self.Flags().GetString("tag")}, bar);
    if (!up) return base::Fail(up.error());
    bool device_left = false;
    auto written = WriteContextTar(dir, *entries, [&](std::string_view block) -> base::Status {
      auto st = up->Write(block);
      device_left = !st;
      return st;
    });
    auto result = up->Finish();
    if (!result) return base::Fail(result.error());
    // A device that stopped reading has its own say in how it ended; a
    // context that could not be read ends the build with the client's error.
    if (!written && !device_left) return base::Fail(written.error());
    s.exit_status = *result;
    return base::OK();
  };
  return c;
}

}  // namespace client
