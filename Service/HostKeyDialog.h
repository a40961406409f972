// The question for an unknown host key: dialog 105 with the message, the
// fingerprint and the three answers, modal on the connecting thread.
#pragma once

#include "Service/HostKeys.h"
#include "Service/Prompts.h"

enum : int { kHostKeyDialog = 105, kHostKeyMessageId = 1041 };

// A HostKeyPrompt: promptData is the _PromptWindows that give the dialog its
// owner (the connect window when open, else the main window). Closing the
// dialog counts as Cancel.
HostKeyChoice AskHostKey(void* promptData, const _HostKeyQuestion* question);
