// Fake "ffmpeg" and "ffprobe" programs in a temporary folder put first on PATH, recording
// every argument they get, so tests can check command lines without real video work.
#pragma once
#include "support/temp_dir.hpp"

#include <string>
#include <vector>

namespace varnica::test {

class FakeFfmpeg {
 public:
  // `with_ffmpeg` false leaves only ffprobe on the fake PATH (FFmpeg missing).
  explicit FakeFfmpeg(bool with_ffmpeg = true);
  ~FakeFfmpeg();
  FakeFfmpeg(const FakeFfmpeg&) = delete;
  FakeFfmpeg& operator=(const FakeFfmpeg&) = delete;

  // What ffprobe prints (exit 0), or nothing to make it fail.
  void set_probe_output(const std::string& json);
  void make_probe_fail();
  // The "-hwaccels" listing includes "cuda", exiting with `status`.
  void list_cuda(int status);
  // Capability trial runs (any run starting with "-hide_banner") succeed.
  void let_trials_succeed();
  // A frame grab exits with status 0 but writes a stub, as FFmpeg does when it finds no
  // key frame after the seek point.
  void make_grab_empty();
  // What a successful grab writes (a small real WebP).
  std::string frame_bytes() const;
  // A frame grab writes `error` to its standard error and exits with status 1.
  void make_grab_fail(const std::string& error);
  // A frame grab sleeps this long before writing its output.
  void make_grab_sleep(int seconds);

  // A conversion into HLS ("-f hls"): "hang" (the default: it runs until killed), "fail"
  // (exit 1 at once), "tiny" (a playlist and a 1-byte first segment, then exit 0) or "ready"
  // (a playlist and a 2000-byte first segment, then it runs until killed).
  void set_hls_mode(const std::string& mode);
  // What a volumedetect run prints on standard error (it exits 0).
  void set_peak_output(const std::string& text);
  // Every ffprobe run (but -version) runs until killed.
  void make_probe_hang();
  // The process ids of the HLS conversions ("ffmpeg") or of the ffprobe runs so far.
  std::vector<int> pids(const std::string& program) const;

  // The argument lists of every ffmpeg (or ffprobe) run so far, in order.
  std::vector<std::vector<std::string>> ffmpeg_runs() const;
  std::vector<std::vector<std::string>> ffprobe_runs() const;

  const TempDir& dir() const { return dir_; }

 private:
  std::vector<std::vector<std::string>> runs(const std::string& log) const;
  TempDir dir_;
  std::string saved_path_;
};

}  // namespace varnica::test
