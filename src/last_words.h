// Which of a process's fatal errors writes its last words: only the first.
// The claim lives beside the writer's page (stdout_writer.cpp), which a child
// gets cleared or reset; the diagnostics only ask it.
#pragma once

namespace kiv::ipc {

enum class LastWords {
  speak,           // this thread's error is the process's first: write it, then abort
  again_here,      // this thread's own second, from a SIGABRT handler its abort() ran: end at once
  another_speaks,  // another thread of this process writes them, and its abort() ends this one too
};

// Claims the last words for the calling thread. Called with every signal
// blocked, so no handler of this thread runs between the claim and the message.
LastWords claim_last_words() noexcept;

}  // namespace kiv::ipc
