/* The process-wide writer's protocol on fd 1 (stdout_writer.*, futex_lock.*,
 * the last words' claim), as a Promela model for spin: the creation of the
 * writer's page, its lock word and futex, a print interrupted by a signal
 * handler that prints on the same thread, the fork handlers, and the last
 * words with and without a page. The environment it runs in (the kernel's
 * futex, fork and children's memory, signals, fd 1, the host's threads and
 * fork handlers) is in writer_protocol_env.pml and writer_protocol_host.pml.
 * tests/model/check_protocol.sh runs it in each configuration (the ctest
 * writer_protocol_model).
 *
 * Kept in step with the code: src/stdout_writer.cpp says that the protocol is
 * modelled here and checked for every interleaving, and that a change to its
 * rules changes this model in the same commit. Each name of this model below
 * mirrors the C++ names after its "=" (tests/model/check_names.sh, in the
 * lint lane, fails when one of them is no longer in src/):
 *   WRITER_STATE = writer_state, find_or_create_state_or_die
 *   find_or_create = detail::find_or_create_state, detail::published_state
 *   enter_creation = enter_creation, creators, creators_in, creators_tag
 *   map_state = map_state, advise_clearing_in_children, SignalsBlocked
 *   leave_creation = leave_creation, creators_futex
 *   wait_for_creators = wait_for_other_creators
 *   TRY_LOCK = FutexLock::try_lock
 *   lock_contended = FutexLock::lock_contended
 *   UNLOCK = FutexLock::unlock, FutexLock::wake_one
 *   print_to_stdout = print_to_stdout, detail::print_apart
 *   after_holder = detail::print_after_holder
 *   use_buffer = LineWriter, detail::unlock_and_die, die_allocation_failed
 *   reset_if_own_child = detail::reset_if_printing_in_own_child
 *   reset_inherited = reset_inherited, FutexLock::forget_holder
 *   lib_prepare = before_fork, WriterState::forking_pid, WriterState::forking_thread
 *   lib_parent = after_fork_in_parent
 *   lib_child = after_fork_in_child
 *   claim_last_words = claim_last_words, WriterState::dying_thread, LastWords
 *   claim_without_page = claim_without_page, claimed_by_pid, claimer, claimer_pid
 *   die = Message::write_and_abort, abort_at_once
 *   WIPE = WriterState::copied_into_children
 * The creation's count of creators and the claim without a page are the
 * rules of stdout_writer.cpp's creation and last words: every signal blocked
 * for the whole creation and before the claim. WIPE is the page's
 * copied_into_children the other way round: 1 is false (the kernel clears the
 * page in children), 0 true (it copies it); a cleared child's copy reads
 * false, a copied one's true, so it is the same in every process.
 *
 * Each step of a thread is one access to shared memory (with the thread's
 * own bookkeeping folded into it), so the interleavings are those of the
 * program's atomic operations.
 *
 * What spin checks, by the assertions and the end states:
 *  - one frame at a time inside the buffer of a process's page: the buffer
 *    is empty of other frames when a print enters, still its own when it
 *    leaves, and only the holder unlocks;
 *  - no two threads' lines mix on a process's fd 1 (a line longer than the
 *    buffer goes out in two writes, LONG);
 *  - a child's print never finds a parent's partial line in the buffer;
 *  - the count stays within the buffer;
 *  - exactly one diagnostic per process that dies: the first claim speaks,
 *    only its own thread's second error (abort()'s SIGABRT handler) ends the
 *    process at once, and every other dier pauses until that abort, also
 *    where a page is mapped after a claim made without one (page-after-claim);
 *  - a thread whose mapping failed dies only when no page exists in its
 *    process and none is being made (a creator holding a mapped page);
 *  - nothing waits for ever: every print and fork completes, and a dier
 *    pauses only while the claimer of its own process aborts (any other
 *    blocked thread is an invalid end state).
 *
 * What it cannot see, and the tests that cover each instead:
 *  - memory orders: every step is sequentially consistent, so an acquire
 *    or release too weak is invisible (the tsan lane: stress_test's
 *    ManyThreads, interposition_test's ConcurrentFirstCallsCreateOneWriter,
 *    failure_paths_test's ConcurrentFailures, futex_lock_test's Contended);
 *  - the futex's 32 low bits of the word in either byte order, and the spin
 *    phase, collapsed into one chance to take a free word (futex_lock_test,
 *    on every architecture of the multiarch lane);
 *  - the bytes: a line is one count, write(2)'s partial writes, EINTR and
 *    the wait for room are one or two writes (line_writer_test's Writer and
 *    WriterRetry, output_failures_test, signal_handlers_test's
 *    InterruptedSteps);
 *  - the probe itself: WIPE is a parameter, not advise_clearing_in_children's
 *    answer (child_inheritance_test, and creation_interrupted_test's
 *    interposers);
 *  - the creators word's packing (22 bits of pid, 10 of count) and a full
 *    count, with which a first print waits instead of mapping: the model's
 *    few threads never fill it (no test fills it either; the pid's part is
 *    creation_interrupted_test's PidNamespace and interposition_test's
 *    Fork.ChildForkedDuringWriterCreationPrints);
 *  - a child in a new pid namespace with its parent's pid, made without
 *    handlers mid-creation, whose own mapping fails: it waits for ever for
 *    the parent's creator, a documented limit (pidns-creation shows it);
 *  - fork() or _Fork() from a signal handler that interrupted a print on its
 *    own thread: documented as unsupported, so no fork here is made from
 *    inside a print (the Signal process only prints);
 *  - a host child handler that starts threads before the library's own runs
 *    (copy-host-thread shows the hold it drops), and a copy of the library
 *    loaded with dlmopen, whose fork handlers the host's fork() never runs:
 *    documented limits.
 *
 * Model parameters (spin -DNAME=VALUE); WIPE, ABORT_HANDLER_DIES and the
 * seeded fault are the protocol's and defaulted here, the others the
 * environment's, defaulted in writer_protocol_env.pml:
 *   WIPE           1: a child's copy of the writer's page is all zero (the
 *                  kernel honours MADV_WIPEONFORK); 0: copied like the rest
 *   MAP_FAILS      mappings of a page that may fail in a run
 *   ABORT_HANDLER_DIES  1: the claimer's abort() may run a SIGABRT handler
 *                  whose print fails, so it claims again
 *   NO_MEMORY      1: every mapping fails
 *   NPROC          processes a run may have: 1 + the forks (3: a grandchild)
 *   PRINTERS       printing threads of the first process, PRINTS lines each
 *   SIG_PRINTER    1: a handler that prints may interrupt the first printer
 *   FORKERS        forking threads of the first process
 *   SIG_FORKER     ... the first forking thread: 1 in the first process,
 *                  2 in the children, 3 in both
 *   FORKER_PRINTS  lines the forking thread prints before it forks
 *   FORKER_FORKS   forks it makes one after the other (a note of the first
 *                  is in the page at the second)
 *   FORKS, BARE    1: fork() with the handlers / _Fork(), SYS_fork or clone
 *                  without CLONE_VM may be called (which one, is a choice)
 *   BARE_SECOND    1: a fork without handlers only as its second fork
 *   LIMIT          with BARE: fork only while no other thread of the process
 *                  is inside a print or dying (where the page is copied);
 *                  LIMIT_FORKS 1: nor inside fork()
 *   PIDNS          1: a child may have its parent's pid (a new pid namespace)
 *   SIG_IN_RESET   with SIG_FORKER & 2: 1, the child's handler may also run
 *                  inside the library's child handler (after_fork_in_child)
 *   CHILD_SPAWN    threads a child's forking thread starts (each prints once)
 *   CHILD_PRINTS   lines it prints, before it forks again (within NPROC)
 *   SPAWN_IN       where it does: 1 in children of fork(), 2 of bare forks
 *   CHILD_FORKS    0: it does not fork again
 *   FAILS          output failures, so last words, each process may have
 *   LONG           1: a line may go out in two writes
 *   HOST_PREPARE, HOST_CHILD_PRINT, HOST_CHILD_THREAD
 *                  the host's fork handlers: a prepare handler that prints;
 *                  a child handler that prints; one that starts a thread
 *                  that prints
 *   SEED_WRITE_UNLOCKED  a fault, to show fd 1 is seen: the line is taken
 *                  out of the buffer and the lock freed before its write
 */

#ifndef WIPE
#define WIPE 1
#endif
#ifndef ABORT_HANDLER_DIES
#define ABORT_HANDLER_DIES 1
#endif

#include "writer_protocol_env.pml"

#define NSLOT 3     /* pages one process may have mapped at once */
#define CAP 1       /* the line buffer's capacity: one print's bytes */
#define NOPAGE 255  /* pg when there is no page */

/* The writer's page (WriterState): the lock word, the line buffer's count,
 * the last words' claim (dying_thread), forking_thread and forking_pid; and
 * the model's own record of the buffer: the frame inside it, and the process
 * whose print left its bytes. */
typedef Page {
  bool mapped;
  byte lockw;        /* 0 free; identity*2 held; identity*2+1 held, a sleeper may wait */
  byte count;
  byte claim;        /* 0, or the identity of the thread writing the last words */
  byte fthread;      /* forking_thread: the thread inside fork(), noted by before_fork */
  byte fpid;         /* forking_pid: its pid then */
  byte owner;        /* model only: identity*2 + frame level, the frame inside the buffer */
  byte from;         /* model only: the process whose print left bytes in the buffer */
}

Page page[NPROC * NSLOT];   /* process p's slot s (1..NSLOT) is page[PG(p, s)] */
byte ws[NPROC];             /* published_state: 0 null, else the published slot */

/* Ordinary memory, which every child inherits as it was at the fork. */
byte creators[NPROC];       /* pid * 16 + the count of its threads now creating */
byte claimed_by_pid[NPROC]; /* without a page: the pid whose thread claimed the last words */
byte claimer[NPROC];        /* ... that thread's identity, stored after the claim */
byte claimer_pid[NPROC];    /* ... and its pid, stored after the identity */

/* Model only, per process: the creators holding a mapped page not yet
 * published or unmapped, and the diagnostics written. */
byte making[NPROC];
byte spoke[NPROC];

#define PG(p, s) ((p) * NSLOT + (s) - 1)
#define ME2 (me * 2)
#define FRAME (me * 2 + lvl)
#define CREATORS_WORD(p) (NPROC * NSLOT + 1 + (p))  /* the creators word's futex */
#define CREATORS_IN(w) ((w) / 16 == getpid[p] -> (w) % 16 : 0)

/* Results of claim_last_words (LastWords). */
#define SPEAK 1
#define AGAIN 2    /* again_here */
#define ANOTHER 3  /* another_speaks */

/* map_state(): mmap a page, advise it, write it all zero; it is this
 * frame's own until published. Or the mapping fails: mine stays 0. */
inline map_state() {
  atomic {
    if
    :: map_fails < MAP_FAILS -> map_fails++
    :: NO_MEMORY -> skip
    :: !NO_MEMORY ->
       mine = 1;
       do
       :: mine <= NSLOT && page[PG(p, mine)].mapped -> mine++
       :: else -> break
       od;
       assert(mine <= NSLOT);  /* the model's bound on the pages mapped at once */
       page[PG(p, mine)].mapped = 1;
       page[PG(p, mine)].lockw = 0;
       page[PG(p, mine)].count = 0;
       page[PG(p, mine)].claim = 0;
       page[PG(p, mine)].fthread = 0;
       page[PG(p, mine)].fpid = 0;
       page[PG(p, mine)].owner = NONE;
       page[PG(p, mine)].from = 0;
       making[p]++
    fi
  }
}

/* enter_creation: with every signal blocked (SignalsBlocked, for the whole
 * creation), CAS(creators: seen -> own pid, count + 1), a count under
 * another pid being none. */
inline enter_creation() {
  atomic {
    sigblocked[on]++;
    creators[p] = getpid[p] * 16 + CREATORS_IN(creators[p]) + 1
  }
}

/* leave_creation: CAS(count - 1) while the word is this process's, then
 * FUTEX_WAKE all its waiters. */
inline leave_creation() {
  atomic {
    if
    :: CREATORS_IN(creators[p]) != 0 -> creators[p]--; got = 1
    :: else -> got = 0
    fi
  }
  if
  :: got -> got = 0; futex_wake(CREATORS_WORD(p), 1)
  :: else -> skip
  fi
}

/* wait_for_other_creators: the published page; else, while creators of
 * this process are counted, sleep on the word; with none, the published
 * page or none. Signals are unblocked in the step that ends the creation. */
inline wait_for_creators() {
  do
  :: atomic { ws[p] != 0 -> pg = PG(p, ws[p]); sigblocked[on]-- }; break
  :: atomic {
       ws[p] == 0 -> seen = creators[p];
       assert(CREATORS_IN(seen) != 0 || making[p] == 0)  /* none counted, none being made */
     };
     if
     :: CREATORS_IN(seen) == 0 ->
        seen = 0;
        atomic {
          if
          :: ws[p] != 0 -> pg = PG(p, ws[p])
          :: else -> pg = NOPAGE
          fi;
          sigblocked[on]--
        };
        break
     :: else -> futex_wait(CREATORS_WORD(p), seen, creators[p]); seen = 0
     fi
  od
}

/* find_or_create_state, past a null published_state: count in, map a page
 * and CAS(null -> mine) to publish it (a loser unmaps its own), count out,
 * then take the published page or wait for one in flight. */
inline find_or_create() {
  enter_creation();
  map_state();
  if
  :: mine != 0 ->
     atomic {
       if
       :: ws[p] == 0 -> ws[p] = mine
       :: else -> page[PG(p, mine)].mapped = 0  /* munmap(mine) */
       fi;
       making[p]--;
       mine = 0
     }
  :: else -> skip
  fi;
  leave_creation();
  wait_for_creators()
}

/* writer_state(), and find_or_create_state() when it is null: pg is the
 * page, or NOPAGE. `then` is the caller's first access to the page, folded
 * into the load of a published pointer (which never changes once set). */
#define WRITER_STATE(then) \
  if \
  :: atomic { ws[p] != 0 -> pg = PG(p, ws[p]); then } \
  :: ws[p] == 0 -> \
     find_or_create(); \
     if \
     :: pg != NOPAGE -> atomic { then } \
     :: else -> skip \
     fi \
  fi

/* FutexLock::try_lock: CAS(0 -> self); `got` says whether it took it and
 * `seen` what it found. */
#define TRY_LOCK \
  seen = page[pg].lockw; \
  if \
  :: seen == 0 -> page[pg].lockw = ME2; got = 1 \
  :: else -> got = 0 \
  fi

/* FutexLock::lock_contended, the spin phase collapsed into a chance to take
 * the word while it is free; then set the waiter bit, sleep while it is
 * set, and take a free word with the bit kept (other sleepers may remain). */
inline lock_contended() {
  atomic {
    if
    :: page[pg].lockw == 0 -> page[pg].lockw = ME2; got = 1  /* a spin saw it free */
    :: true -> seen = page[pg].lockw                          /* the spins ended */
    fi
  }
  do
  :: got -> break
  :: !got && seen == 0 ->  /* CAS(0 -> self|1) */
     atomic {
       if
       :: page[pg].lockw == 0 -> page[pg].lockw = ME2 + 1; got = 1
       :: else -> seen = page[pg].lockw
       fi
     }
  :: !got && seen != 0 && seen % 2 == 0 ->  /* CAS(seen -> seen|1) */
     atomic {
       if
       :: page[pg].lockw == seen -> page[pg].lockw = seen + 1; seen = seen + 1
       :: else -> seen = page[pg].lockw
       fi
     }
  :: !got && seen % 2 == 1 -> futex_wait_then_load(pg + 1, seen, page[pg].lockw)
  od;
  seen = 0;
  got = 0
}

/* FutexLock::unlock: exchange(0); FUTEX_WAKE one if the bit was set. `also`
 * runs in the same step, with the lock still held. */
#define UNLOCK(also) \
  atomic { \
    also; \
    seen = page[pg].lockw; \
    page[pg].lockw = 0; \
    assert(seen / 2 == me) /* only the holder releases the lock */ \
  }; \
  if \
  :: seen % 2 == 1 -> futex_wake(pg + 1, 0) \
  :: else -> skip \
  fi; \
  seen = 0

/* claim_without_page: CAS(claimed_by_pid: any other pid -> own pid); the
 * winner stores its identity, then its pid. A thread that finds its own
 * pid there is the claimer again only if both are its own. */
inline claim_without_page() {
  atomic {
    if
    :: claimed_by_pid[p] != getpid[p] -> claimed_by_pid[p] = getpid[p]; lw = SPEAK
    :: else -> lw = ANOTHER
    fi
  }
  if
  :: lw == SPEAK ->
     claimer[p] = me;
     claimer_pid[p] = getpid[p]
  :: else ->
     if
     :: atomic { claimer_pid[p] == getpid[p] } ->
        if
        :: atomic { claimer[p] == me } -> lw = AGAIN
        :: else -> skip
        fi
     :: else -> skip
     fi
  fi
}

/* claim_last_words: with a page and no claim of this process's pid yet,
 * CAS(dying_thread: 0 -> self), and its winner then claim_without_page too,
 * giving way to a claim made there meanwhile; without a page (it cannot be
 * mapped), or with that pid's claim made, claim_without_page. Sets lw. */
inline claim_last_words() {
  WRITER_STATE(skip);
  if
  :: pg != NOPAGE && claimed_by_pid[p] != getpid[p] ->
     atomic {
       if
       :: page[pg].claim == 0 -> page[pg].claim = me; lw = SPEAK
       :: else -> lw = (page[pg].claim == me -> AGAIN : ANOTHER)
       fi
     }
     if
     :: lw == SPEAK -> claim_without_page()
     :: else -> skip
     fi
  :: else -> claim_without_page()
  fi
}

/* Message::write_and_abort: every signal blocked, then the claim. The
 * claimer writes to fd 2 and aborts the process, or abort()'s SIGABRT
 * handler prints, fails and claims again, and must end the process at once;
 * another thread pauses until the claimer's abort. */
inline die() {
  INSIDE_PRINT(1);
  sigblocked[on]++;
  do
  :: claim_last_words();
     if
     :: lw == SPEAK ->
        atomic { assert(spoke[p] == 0); spoke[p] = 1 };  /* the message on fd 2 */
        if
        :: aborting[p] = 1; break
        :: ABORT_HANDLER_DIES -> lw = 0  /* abort() ran a SIGABRT handler that printed and failed */
        fi
     :: lw == AGAIN -> assert(spoke[p] == 1); aborting[p] = 1; break  /* abort_at_once */
     :: lw == ANOTHER -> aborting[p]; break  /* pause() for ever, until this process aborts */
     fi
  od
}

/* LineWriter::print_built with the lock held (the line built before the
 * lock, or by the piece rules in state.line), then unlock; on an output
 * failure unlock_and_die, the bytes left in the buffer (and the line on fd 1
 * cut there). */
inline use_buffer() {
  atomic {
    assert(page[pg].owner == NONE);                     /* nobody else inside */
    assert(page[pg].count == 0 || page[pg].from == p);  /* no parent's partial line */
    if
    :: page[pg].owner == NONE && page[pg].from == p -> page[pg].count = 0  /* a failed print's bytes go out first */
    :: else -> skip
    fi;
    page[pg].owner = FRAME;
    page[pg].from = p;
    page[pg].count++;
    assert(page[pg].count <= CAP)                       /* the count within the buffer */
  }
  if
  :: LONG -> FD1_PART  /* the buffer filled: its bytes go out, the rest follows */
  :: true -> skip
  fi;
  if
  :: atomic { fails[p] < FAILS -> fails[p]++ } ->
     UNLOCK(assert(page[pg].owner == FRAME); page[pg].owner = NONE; out[p] = NONE);
     die()
  :: else ->
#ifndef SEED_WRITE_UNLOCKED
     UNLOCK(assert(page[pg].owner == FRAME); FD1_LINE; page[pg].count = 0; page[pg].owner = NONE)  /* flush() */
#else
     UNLOCK(assert(page[pg].owner == FRAME); page[pg].count = 0; page[pg].owner = NONE);
     atomic { FD1_LINE }
#endif
  fi
}

/* print_to_stdout: try_lock; else held by this thread (a handler interrupted
 * its print): print_apart, the line in a stack buffer of its own; else
 * print_after_holder. held_by_this_thread is decided by the value the CAS
 * found: no other thread can make the lock this one's or stop it being so.
 * No page: die_allocation_failed. */
inline print_to_stdout() {
  INSIDE_PRINT(1);
  CALL(1);
  WRITER_STATE(TRY_LOCK);
  if
  :: pg == NOPAGE -> die()
  :: pg != NOPAGE && got -> got = 0; use_buffer()
  :: pg != NOPAGE && !got && seen / 2 == me ->
     seen = 0;
     if
     :: atomic { fails[p] < FAILS -> fails[p]++ } -> die()
     :: else -> FD1_APART
     fi
  :: pg != NOPAGE && !got && seen / 2 != me -> seen = 0; after_holder(); use_buffer()
  fi;
  CALL(-1);
  INSIDE_PRINT(-1)
}

/* The library's pthread_atfork handlers. before_fork: the state, created
 * quietly if absent (find_or_create_state); where the page is cleared in
 * children, nothing more; where it is copied, forking_pid = getpid(), then
 * forking_thread = this thread, plain stores. No lock is taken. */
inline lib_prepare() {
  WRITER_STATE(skip);
  if
  :: !WIPE && pg != NOPAGE ->
     page[pg].fpid = getpid[p];
     page[pg].fthread = me
  :: else -> skip
  fi
}

/* after_fork_in_parent: forking_thread cleared if it is still this thread's. */
inline lib_parent() {
  if
  :: !WIPE ->
     atomic {
       if
       :: ws[p] != 0 && page[PG(p, ws[p])].fthread == me -> page[PG(p, ws[p])].fthread = 0
       :: else -> skip
       fi
     }
  :: else -> skip
  fi
}

/* reset_inherited, on the state at pg, one store a step as in the program:
 * the last words' claim dropped; a hold of this thread's own is left alone;
 * else the buffer emptied and forget_holder (the parent's frame inside the
 * buffer is gone with it; one of this process's own threads stays inside, as
 * in the program); forking_thread = 0 last, so that a signal handler that
 * prints on this thread meanwhile finds it and resets the copy itself. */
inline reset_inherited() {
  page[pg].claim = 0;
  if
  :: atomic { page[pg].lockw / 2 == me } -> skip  /* held_by_this_thread */
  :: else ->
     page[pg].count = 0;
     atomic {
       page[pg].lockw = 0;
       if
       :: page[pg].from != p -> page[pg].owner = NONE
       :: else -> skip
       fi
     }
  fi;
  page[pg].fthread = 0
}

/* after_fork_in_child: no creators and no claim without a page (the
 * child's pid tells those apart too, but for an equal pid); where the page
 * is copied, reset_inherited. */
inline lib_child() {
  creators[p] = 0;
  claimed_by_pid[p] = 0;
  if
  :: !WIPE && ws[p] != 0 -> pg = PG(p, ws[p]); reset_inherited()
  :: else -> skip
  fi
}

/* reset_if_printing_in_own_child, in the contended path where the page is
 * copied: the forking thread in a process other than the one it forked in
 * resets the copy itself. */
inline reset_if_own_child() {
  if
  :: !WIPE ->
     if
     :: atomic { page[pg].fthread == me && getpid[p] != page[pg].fpid } -> reset_inherited()
     :: else -> skip
     fi
  :: else -> skip
  fi
}

/* print_after_holder: another thread holds the lock. */
inline after_holder() {
  reset_if_own_child();
  lock_contended()
}

#include "writer_protocol_host.pml"
