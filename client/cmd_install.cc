// install: a package file streamed to the bridge's install, with the
// upload bar when standard error is a terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "client/commands.h"
#include "client/upload.h"

namespace client {

// The file is opened and examined before the device is looked up or a channel opened, so a wrong
// path fails without any connection being made.
std::unique_ptr<cli::Command> InstallCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "install FILE";
  c->short_text = "install a package file";
  c->long_text =
      "Sends the package FILE to the device and installs it.  With --pkg-id, the device\n"
      "shows the installation's progress.  On a terminal an upload bar comes first.";
  c->args = cli::ArgsRule::Minimum(1);
  AddUidFlag(*c);
  c->Flags().String("pkg-id", 0, "", "the package's application id, to show the installation's progress");
  c->run = [&s](cli::Command& self, const std::vector<std::string>& args) -> base::Status {
    const std::string& path = args[0];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail("cannot read the package " + path + ": " + base::ErrnoText(errno));
    // Declared straight after the open, so every return below closes the descriptor. It lives
    // until the lambda ends, which keeps fd open for the whole of UploadFile or Run.
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return base::Fail("cannot read the package " + path + ": " + base::ErrnoText(errno));
    // Opening a directory read-only succeeds on POSIX systems and only reading it fails, so it is
    // turned away here, before a connection is made.
    if (S_ISDIR(st.st_mode)) return base::Fail("cannot read the package " + path + ": it is a directory");

    auto d = s.CurrentDevice();
    if (!d) return base::Fail(d.error());
    std::vector<std::string> words = {"install"};
    for (auto& w : UidWords(self, *d)) words.push_back(std::move(w));
    if (const auto& id = self.Flags().GetString("pkg-id"); !id.empty()) {
      words.push_back("--pkgId");
      words.push_back(id);
    }
    auto ch = s.OpenChannel(*d);
    if (!ch) return base::Fail(ch.error());

    base::Result<int> code = 0;
    if (::isatty(2) == 1) {
      const size_t slash = path.rfind('/');
      // Only a regular file has a size known in advance. For a pipe, say, total stays empty and
      // the bar is built without one.
      std::optional<uint64_t> total;
      if (S_ISREG(st.st_mode)) total = static_cast<uint64_t>(st.st_size);
      // The bar is labelled with the last path component: "dist/app.pkg" has its slash at 4 and
      // shows "app.pkg", while a path without a slash is shown whole.
      UploadBar bar(base::Visible(slash == std::string::npos ? path : path.substr(slash + 1)), total);
      code = UploadFile(*ch, words, fd, bar);
    } else {
      ChannelIo io;
      io.in = base::Stream::Fd(fd);
      code = ch->Run(words, io);
    }
    return s.Pass(code);
  };
  return c;
}

}  // namespace client
