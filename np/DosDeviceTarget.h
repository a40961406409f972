// The DOS-device target the manager defines for a mounted letter, which the
// provider removes when the manager is gone:
// "\Device\Quillmere\;X:\QuillmereX\Root" with the letter at 19 and 31.
#pragma once

#include <cstring>

inline constexpr char kDosDeviceTargetTemplate[] = "\\Device\\Quillmere\\; :\\Quillmere \\Root";
inline constexpr int kDosDeviceTargetChars = sizeof kDosDeviceTargetTemplate;

inline void BuildProviderDosDeviceTarget(char letter, char target[kDosDeviceTargetChars]) {
  memcpy(target, kDosDeviceTargetTemplate, sizeof kDosDeviceTargetTemplate);
  target[19] = letter;
  target[31] = letter;
}
