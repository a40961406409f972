// The progress line of a copy, as OpenSSH's sftp shows it on a terminal:
// the file's name, the share done, the bytes moved, the rate and the time
// left, redrawn in place at most a few times a second and finished with
// the total time. Nothing is shown when the stream is not a terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class TransferProgressT {
 public:
  // total: the expected size in bytes (0 when unknown).
  TransferProgressT(FILE* stream, const std::string& name, uint64_t total);
  // A copy that failed leaves the line as it was and goes to the next one.
  ~TransferProgressT();
  TransferProgressT(const TransferProgressT&) = delete;
  TransferProgressT& operator=(const TransferProgressT&) = delete;
  // Called by any copying thread as bytes are moved.
  void Add(uint64_t bytes);
  // The last line, with the time the whole copy took.
  void Finish();
  bool Shown() const { return enabled_; }

  // One line for these figures (for the terminal and its tests).
  static std::string FormatLine(const std::string& name, uint64_t done, uint64_t total, double seconds,
                                bool finished, int width);

 private:
  void Draw(bool finished);

  FILE* stream_;
  std::string name_;
  uint64_t total_;
  bool enabled_;
  std::mutex lock_;
  uint64_t done_ = 0;
  double start_;
  double lastDrawn_ = 0;
  bool finished_ = false;
};
