// Sending a stream of bytes to a bridge command's standard input, with an
// upload bar.
//
// The bar is one line on standard error, redrawn at most 10 times a second
// while bytes go out, and ended with a line feed when the upload is done:
//
//   Uploading demo.qar  12.5 MiB / 256.0 MiB  4%  48.2 MiB/s  0:05 left
//
// It is drawn only when standard error is a terminal, so that output
// redirected to files and pipes stays the bridge's alone.  Without a known
// total, percent and time left are not shown.
//
// A file is handed to ssh as the command's standard input, as a shell's
// `< FILE` would, and the bar follows the file's offset, which ssh moves as
// it reads: the bytes never pass through the client, so the upload is as
// fast as ssh alone.  A stream that the client makes (or a source that has
// no offset) goes through a pipe that the client fills (Upload).  The
// process must ignore SIGPIPE: a command that ends before reading
// everything ends the upload with its own status.
//
// Thread safety: an UploadBar belongs to one thread at a time; Upload runs
// the command on a thread of its own, UploadFile draws from one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "client/channel.h"

namespace client {

class UploadBar {
 public:
  // A bar for `label` (shown as it is: give a file's base name, say), drawn
  // on `fd` when it is a terminal.
  UploadBar(std::string label, std::optional<uint64_t> total, int fd = 2);

  bool drawn() const { return drawn_; }
  // Counts `n` more bytes sent.
  void Add(uint64_t n);
  // Sets the bytes sent so far.
  void Update(uint64_t sent);
  // Whether the known total has been sent.
  bool complete() const { return total_ && sent_ >= *total_; }
  // Draws the final state and ends the line (once; later calls do nothing).
  void Finish();

  // The bar's text for `sent` bytes after `elapsed`; exposed for tests.
  static std::string Line(std::string_view label, uint64_t sent, std::optional<uint64_t> total,
                          std::chrono::duration<double> elapsed);

 private:
  void Draw(bool final);

  std::string label_;
  std::optional<uint64_t> total_;
  int fd_;
  bool drawn_;
  bool finished_ = false;
  uint64_t sent_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

// A bridge command running over a channel whose standard input the caller
// writes.  Finish must be called; the destructor of an unfinished Upload
// ends the input and waits for the command.
class Upload {
 public:
  // Starts `words` over `channel`; its standard output and error go as `io`
  // says (its `in` and `tty` are not used).  `channel` and `bar` must
  // outlive the Upload.
  static base::Result<Upload> Start(const Channel& channel, std::vector<std::string> words, UploadBar& bar,
                                    const ChannelIo& io = {});

  Upload(Upload&& o) noexcept;
  Upload& operator=(Upload&&) = delete;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();

  // Sends `data`.  Fails when the command stopped reading (it ended).
  base::Status Write(std::string_view data);
  // Sends everything readable from `fd` until its end.
  base::Status CopyFrom(int fd);
  // Ends the input, finishes the bar and returns the command's result.
  base::Result<int> Finish();

 private:
  struct State;
  explicit Upload(State* s) : s_(s) {}
  State* s_;
};

// Sends all of `source` (from its current offset) to `words` over `channel`
// with the bar, and returns the command's exit status.  A command that ends
// before it has read everything stops the upload; its status is returned.
base::Result<int> UploadFile(const Channel& channel, const std::vector<std::string>& words, int source,
                             UploadBar& bar, const ChannelIo& io = {});

}  // namespace client
