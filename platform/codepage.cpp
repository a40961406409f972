#include "platform/codepage.h"

#include <iconv.h>
#include <langinfo.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

static_assert(std::endian::native == std::endian::little, "char16_t text is handed to iconv as UTF-16LE");

namespace {

// One open conversion per direction and kind of code page, kept per thread
// because an iconv state must not be shared between threads. The ANSI
// character set is looked up on every call, so a locale change is followed.
struct _Converter {
  std::string from;
  std::string to;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  ~_Converter() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

thread_local _Converter t_converters[4];

iconv_t OpenConverter(int slot, const char* from, const char* to) {
  _Converter& c = t_converters[slot];
  if (c.cd != reinterpret_cast<iconv_t>(-1) && c.from == from && c.to == to) {
    iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
    return c.cd;
  }
  if (c.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(c.cd);
  c.cd = iconv_open(to, from);
  c.from = from;
  c.to = to;
  if (c.cd == reinterpret_cast<iconv_t>(-1)) c.from.clear();
  return c.cd;
}

// The output of a conversion: written into the caller's room, or only
// counted when the room is 0.
struct _Sink {
  char* out;
  size_t room;
  size_t count = 0;
  bool overflow = false;

  void Put(const char* bytes, size_t n) {
    if (room != 0) {
      if (count + n > room) {
        overflow = true;
        return;
      }
      memcpy(out + count, bytes, n);
    }
    count += n;
  }
};

const char* AnsiCharset() { return nl_langinfo(CODESET); }

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Runs iconv over the input. At a unit it cannot convert, it asks onBad how
// far to skip and what to write instead (0: give up with the error
// already set). Returns false on failure with the last error set.
template <typename OnBad>
bool RunConversion(iconv_t cd, const char* input, size_t inputBytes, _Sink& sink, OnBad onBad) {
  char* in = const_cast<char*>(input);
  size_t inLeft = inputBytes;
  char chunk[512];
  char* op;
  size_t outLeft;
  while (inLeft > 0) {
    op = chunk;
    outLeft = sizeof chunk;
    size_t result = iconv(cd, &in, &inLeft, &op, &outLeft);
    int error = errno;
    sink.Put(chunk, sizeof chunk - outLeft);
    if (sink.overflow) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (result != static_cast<size_t>(-1) || error == E2BIG) continue;
    if (error != EILSEQ && error != EINVAL) return Fail(ERROR_INVALID_PARAMETER);
    size_t skip = onBad(in, inLeft, error == EINVAL, sink);
    if (skip == 0) return false;
    if (sink.overflow) return Fail(ERROR_INSUFFICIENT_BUFFER);
    in += skip;
    inLeft -= skip;
  }
  // Flush whatever shift state the output character set keeps.
  op = chunk;
  outLeft = sizeof chunk;
  iconv(cd, nullptr, nullptr, &op, &outLeft);
  sink.Put(chunk, sizeof chunk - outLeft);
  if (sink.overflow) return Fail(ERROR_INSUFFICIENT_BUFFER);
  return true;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source, int sourceBytes, char16_t* wide,
                        int wideRoom) {
  if (!source || sourceBytes == 0 || sourceBytes < -1 || wideRoom < 0 || (wideRoom > 0 && !wide))
    return Fail(ERROR_INVALID_PARAMETER);
  const char* charset;
  int slot;
  if (codePage == CP_UTF8) {
    if (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
    charset = "UTF-8";
    slot = 0;
  } else if (codePage == CP_ACP) {
    if (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS | MB_PRECOMPOSED)) return Fail(ERROR_INVALID_FLAGS);
    charset = AnsiCharset();
    slot = 1;
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  iconv_t cd = OpenConverter(slot, charset, "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Fail(ERROR_INVALID_PARAMETER);

  size_t bytes = sourceBytes == -1 ? strlen(source) + 1 : static_cast<size_t>(sourceBytes);
  _Sink sink{reinterpret_cast<char*>(wide), static_cast<size_t>(wideRoom) * 2};
  bool strict = flags & MB_ERR_INVALID_CHARS;
  bool done = RunConversion(cd, source, bytes, sink, [&](const char*, size_t left, bool cutOff, _Sink& s) -> size_t {
    if (strict) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    static const char kReplacement[2] = {'\xFD', '\xFF'};
    s.Put(kReplacement, 2);
    return cutOff ? left : 1;
  });
  if (!done) return 0;
  if (sink.count / 2 > INT_MAX) return Fail(ERROR_INVALID_PARAMETER);
  return static_cast<int>(sink.count / 2);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* wide, int wideChars, char* out, int outRoom,
                        const char* defaultChar, BOOL* usedDefaultChar) {
  if (!wide || wideChars == 0 || wideChars < -1 || outRoom < 0 || (outRoom > 0 && !out))
    return Fail(ERROR_INVALID_PARAMETER);
  const char* charset;
  int slot;
  bool toUtf8 = codePage == CP_UTF8;
  if (toUtf8) {
    if (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
    if (defaultChar || usedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
    charset = "UTF-8";
    slot = 2;
  } else if (codePage == CP_ACP) {
    if (flags & ~static_cast<DWORD>(WC_COMPOSITECHECK)) return Fail(ERROR_INVALID_FLAGS);
    charset = AnsiCharset();
    slot = 3;
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  iconv_t cd = OpenConverter(slot, "UTF-16LE", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Fail(ERROR_INVALID_PARAMETER);

  size_t units = 0;
  if (wideChars == -1) {
    while (wide[units]) ++units;
    ++units;
  } else {
    units = static_cast<size_t>(wideChars);
  }
  if (usedDefaultChar) *usedDefaultChar = FALSE;
  _Sink sink{out, static_cast<size_t>(outRoom)};
  bool strict = flags & WC_ERR_INVALID_CHARS;
  bool done = RunConversion(cd, reinterpret_cast<const char*>(wide), units * 2, sink,
                            [&](const char* at, size_t left, bool, _Sink& s) -> size_t {
                              if (left < 2) {
                                SetLastError(ERROR_INVALID_PARAMETER);
                                return 0;
                              }
                              if (toUtf8) {
                                // Only an unpaired surrogate stops a conversion to UTF-8.
                                if (strict) {
                                  SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                                  return 0;
                                }
                                s.Put("\xEF\xBF\xBD", 3);
                                return 2;
                              }
                              char16_t unit;
                              memcpy(&unit, at, 2);
                              size_t skip = 2;
                              if (unit >= 0xD800 && unit < 0xDC00 && left >= 4) {
                                char16_t next;
                                memcpy(&next, at + 2, 2);
                                if (next >= 0xDC00 && next < 0xE000) skip = 4;
                              }
                              char fallback = defaultChar && *defaultChar ? *defaultChar : '?';
                              s.Put(&fallback, 1);
                              if (usedDefaultChar) *usedDefaultChar = TRUE;
                              return skip;
                            });
  if (!done) return 0;
  if (sink.count > INT_MAX) return Fail(ERROR_INVALID_PARAMETER);
  return static_cast<int>(sink.count);
}
