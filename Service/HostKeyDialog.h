// The host key questions, modal on the connecting thread: dialog 105 for an
// unknown key (Accept Always, the default, Accept Once, Cancel) and dialog
// 140, the warning for a key that changed (Replace, Connect Once, and
// Cancel, the default), each with the message and both fingerprints.
#pragma once

#include "Service/HostKeys.h"
#include "Service/Prompts.h"

enum : int { kHostKeyDialog = 105, kHostKeyChangedDialog = 140, kHostKeyMessageId = 1041 };

// A HostKeyPrompt: promptData is the _PromptWindows that give the dialog its
// owner (the connect window when open, else the main window). The question's
// otherKeysOfHost chooses the dialog. Closing the dialog counts as Cancel.
HostKeyChoice AskHostKey(void* promptData, const _HostKeyQuestion* question);
