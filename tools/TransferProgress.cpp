/*
 * Turns byte counts from copying threads into one terminal line that is redrawn in place. Add and
 * Finish draw under one lock; Draw takes none itself and relies on them to hold it. FormatLine
 * works out the whole text from its arguments alone, without the object's state. Whether the
 * stream is a terminal is settled once, in the constructor.
 */
#include "tools/TransferProgress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Bytes in the units sftp uses: B, KB, MB, GB, TB (powers of 1024).
std::string FormatBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  // Moves up a unit only from 10240 on, so 10239 bytes stay "10239B" and 10240 become "10KB".
  while (bytes >= 1024 * 10 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, "%.0f%s", bytes, kUnits[unit]);
  return text;
}

std::string FormatDuration(double seconds) {
  long total = static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else snprintf(text, sizeof text, "%02ld:%02ld", total / 60, total % 60);
  return text;
}

// Redraws at most this often.
const double kDrawInterval = 0.25;

}  // namespace

TransferProgressT::TransferProgressT(FILE* stream, const std::string& name, uint64_t total)
    : stream_(stream), name_(name), total_(total), enabled_(isatty(fileno(stream)) == 1), start_(Now()) {
  if (enabled_) Draw(false);
}

TransferProgressT::~TransferProgressT() {
  // Once finished_ is set the line has its newline already, and another would leave a blank line.
  if (enabled_ && !finished_) {
    fputc('\n', stream_);
    fflush(stream_);
  }
}

void TransferProgressT::Add(uint64_t bytes) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> guard(lock_);
  done_ += bytes;
  double now = Now();
  // Bytes that arrive between two draws are still counted and show at the next one; Finish draws
  // whatever the interval.
  if (now - lastDrawn_ >= kDrawInterval) Draw(false);
}

void TransferProgressT::Finish() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> guard(lock_);
  Draw(true);
  finished_ = true;
  fputc('\n', stream_);
  fflush(stream_);
}

void TransferProgressT::Draw(bool finished) {
  lastDrawn_ = Now();
  winsize size{};
  int width = ioctl(fileno(stream_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  std::string line = FormatLine(name_, done_, total_, lastDrawn_ - start_, finished, width);
  fprintf(stream_, "\r%s", line.c_str());
  fflush(stream_);
}

std::string TransferProgressT::FormatLine(const std::string& name, uint64_t done, uint64_t total, double seconds,
                                          bool finished, int width) {
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  int percent = total > 0 ? static_cast<int>(std::min<uint64_t>(100, done * 100 / total)) : (finished ? 100 : 0);
  std::string when;
  if (finished) {
    // Four blanks stand where " ETA" was, so the last line covers the end of the one before.
    when = FormatDuration(seconds) + "    ";
  } else if (rate > 0 && total > done) {
    when = FormatDuration(static_cast<double>(total - done) / rate) + " ETA";
  } else {
    when = "--:-- ETA";
  }
  char figures[96];
  snprintf(figures, sizeof figures, " %3d%% %7s %8s/s %9s", percent, FormatBytes(static_cast<double>(done)).c_str(),
           FormatBytes(rate).c_str(), when.c_str());
  // The figures normally take 34 columns, which leaves 45 of 80 for the name. One column stays
  // free to keep the line from wrapping, since a carriage return goes back only to the start of
  // the current row.
  int room = std::max(1, width - 1 - static_cast<int>(strlen(figures)));
  std::string shown = name;
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (static_cast<int>(shown.size()) > room) shown = shown.substr(0, static_cast<size_t>(room));
  shown.resize(static_cast<size_t>(room), ' ');
  return shown + figures;
}
