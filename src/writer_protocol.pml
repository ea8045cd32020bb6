/* The process-wide writer's protocol on fd 1 (stdout_writer.*, futex_lock.*,
 * diagnostics.cpp), as a Promela model for spin: the creation of the writer's
 * page, its lock word and futex, a print interrupted by a signal handler that
 * prints on the same thread, the fork handlers and the host's own, registered
 * before or after the library's, every kind of fork made while the other
 * threads are at any step, the children's memory, and the last words.
 * tests/model/check_protocol.sh runs it in each configuration (the ctest
 * writer_protocol_model).
 *
 * Kept in step with the code: src/stdout_writer.cpp says that the protocol is
 * modelled here and checked for every interleaving, and that a change to its
 * rules changes this model in the same commit. Each inline and macro below
 * names the C++ function it mirrors:
 *   WRITER_STATE      writer_state(), find_or_create_state(), map_state()
 *   TRY_LOCK          FutexLock::try_lock
 *   lock_contended    FutexLock::lock_contended
 *   UNLOCK            FutexLock::unlock (and wake_one)
 *   print_to_stdout   print_to_stdout and detail::print_apart
 *   after_holder      detail::print_after_holder, before its use of the buffer
 *   reset_if_own_child  detail::reset_if_printing_in_own_child
 *   reset_inherited   reset_inherited (FutexLock::forget_holder among it)
 *   lib_prepare       before_fork
 *   lib_parent        after_fork_in_parent
 *   lib_child         after_fork_in_child
 *   die               claim_last_words, Message::write_and_abort (diagnostics.cpp)
 * The page's kept_in_children (children_get_it_cleared()'s probe) is the
 * parameter WIPE: 1 is kept_in_children false, 0 true; a cleared child's
 * copy reads false, a copied one's true, so it is the same in every process.
 *
 * Not modelled: fork() or _Fork() from a signal handler that interrupted a
 * print on its own thread. The child's lock is then that thread's own hold,
 * with the interrupted frame's bytes in the buffer, and nothing in the child
 * finishes that frame; the library documents it as unsupported, so no fork
 * in this model is made from inside a print (the Signal process only prints).
 *
 * Each step of a thread is one access to shared memory (with the thread's
 * own bookkeeping folded into it), so the interleavings are those of the
 * program's atomic operations.
 *
 * What spin checks, by the assertions and the end states:
 *  - one frame at a time inside the buffer of a process's page: the buffer
 *    is empty of other frames when a print enters, still its own when it
 *    leaves, and only the holder unlocks;
 *  - a child's print never finds a parent's partial line in the buffer;
 *  - the count stays within the buffer;
 *  - nothing waits for ever: every print and fork completes, and a dier
 *    pauses only while the claimer of its own process aborts (any other
 *    blocked thread is an invalid end state).
 *
 * Model parameters (spin -DNAME=VALUE):
 *   WIPE           1: a child's copy of the writer's page is all zero (the
 *                  kernel honours MADV_WIPEONFORK); 0: copied like the rest
 *   NPROC          processes a run may have: 1 + the forks (3: a grandchild)
 *   PRINTERS       printing threads of the first process, PRINTS lines each
 *   SIG_PRINTER    1: a handler that prints may interrupt the first printer
 *   FORKERS        forking threads of the first process
 *   SIG_FORKER     ... the first forking thread: 1 in the first process,
 *                  2 in the children, 3 in both
 *   FORKER_PRINTS  lines the forking thread prints before it forks
 *   FORKS, BARE    1: fork() with the handlers / _Fork(), SYS_fork or clone
 *                  without CLONE_VM may be called (which one, is a choice)
 *   LIMIT          with BARE: fork only while no other thread of the process
 *                  is inside a print or dying (where the page is copied);
 *                  LIMIT_FORKS 1: nor inside fork()
 *   PIDNS          1: a child may have its parent's pid (a new pid namespace)
 *   SIG_IN_RESET   with SIG_FORKER & 2: 1, the child's handler may also run
 *                  inside the library's child handler (after_fork_in_child)
 *   CHILD_SPAWN    threads a child's forking thread starts (each prints once)
 *   CHILD_PRINTS   lines it prints, before it forks again (within NPROC)
 *   FAILS          output failures, so last words, each process may have
 *   HOST_PREPARE, HOST_CHILD_PRINT, HOST_CHILD_THREAD
 *                  the host's fork handlers: a prepare handler that prints;
 *                  a child handler that prints; one that starts a thread
 *                  that prints
 *   RULE_1_2_1     the rule of 1.2.1: the reset in take_contended under
 *                  forks_in_progress and state_pid, the creation claimed by
 *                  pid, the last words' claim in a global word
 */

#ifndef WIPE
#define WIPE 1
#endif
#ifndef NPROC
#define NPROC 2
#endif
#ifndef PRINTERS
#define PRINTERS 1
#endif
#ifndef PRINTS
#define PRINTS 1
#endif
#ifndef SIG_PRINTER
#define SIG_PRINTER 0
#endif
#ifndef SIG_FORKER
#define SIG_FORKER 0
#endif
#ifndef FORKERS
#define FORKERS 1
#endif
#ifndef FORKER_PRINTS
#define FORKER_PRINTS 0
#endif
#ifndef FORKS
#define FORKS 1
#endif
#ifndef BARE
#define BARE 1
#endif
#ifndef LIMIT
#define LIMIT 0
#endif
#ifndef LIMIT_FORKS
#define LIMIT_FORKS 1
#endif
#ifndef CHILD_SPAWN
#define CHILD_SPAWN 0
#endif
#ifndef CHILD_PRINTS
#define CHILD_PRINTS 1
#endif
#ifndef FAILS
#define FAILS 0
#endif
#ifndef HOST_PREPARE
#define HOST_PREPARE 0
#endif
#ifndef HOST_CHILD_PRINT
#define HOST_CHILD_PRINT 0
#endif
#ifndef HOST_CHILD_THREAD
#define HOST_CHILD_THREAD 0
#endif
#ifndef PIDNS
#define PIDNS 0
#endif
#ifndef SIG_IN_RESET
#define SIG_IN_RESET 1
#endif

#define NSLOT 3     /* pages one process may have mapped at once */
#define MAXID 8     /* thread identities 1..7; the lock word holds identity*2 */
#define MAXINST 12  /* Promela processes, for the futex queues */
#define CAP 1       /* the line buffer's capacity: one print's bytes */
#define NONE 0

/* Roles and beginnings of a thread. */
#define PRINTER 0
#define FORKER 1
#define FRESH 0      /* a first thread, or one started later */
#define FROM_FORK 1  /* a child's thread after fork(): the child handlers run first */
#define FROM_BARE 2  /* a child's thread after a fork without handlers */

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
byte ws[NPROC];             /* writer_state: 0 null, else the published slot */
byte nproc = 1;
byte forks;                 /* forks begun: at most NPROC - 1 */
bool aborting[NPROC];       /* abort(): every thread of the process ends */
bool alive[NPROC * MAXID];  /* identities of the live threads of each process */
byte next_id = 1;
byte getpid[NPROC];         /* getpid(): a child in a new pid namespace may have its parent's */
bool host_first;            /* the host registered its fork handlers before the library's */

/* The futex queues: the word each Promela process sleeps on (a page's index
 * + 1, or a creation word), 0 when awake. Private futexes of two processes
 * are two queues: the page index names the process. */
byte qaddr[MAXINST];
bool frozen[MAXINST];       /* a signal handler runs on this thread */
bool running[MAXINST];
bool sigblocked[MAXINST];
byte calls[MAXINST];        /* prints and forks the thread is inside: where a handler may run */
#if SIG_PRINTER || SIG_FORKER
#define CALL(d) calls[_pid] = calls[_pid] + (d)
#else
#define CALL(d) skip
#endif

/* Model only: per process, the output failures left, the threads inside a
 * print or dying, and inside fork() (for LIMIT). */
byte fails[NPROC];
#if LIMIT
byte in_print[NPROC];
byte in_fork[NPROC];
#define INSIDE_PRINT(d) in_print[p] = in_print[p] + (d)
#define INSIDE_FORK(d) in_fork[p] = in_fork[p] + (d)
#if LIMIT_FORKS
#define MAY_FORK_BARE (in_print[p] == 0 && in_fork[p] == 0)
#else
#define MAY_FORK_BARE (in_print[p] == 0)
#endif
#else
#define INSIDE_PRINT(d) skip
#define INSIDE_FORK(d) skip
#define MAY_FORK_BARE true
#endif

#ifdef RULE_1_2_1
#define CREATED 255
byte creation[NPROC];       /* the creation's claim: 0, the creating process's pid, or CREATED */
byte forks_in_progress[NPROC];
byte state_pid[NPROC];
byte dying_thread[NPROC];   /* the last words' claim, a global word that children inherit */
#define CREATION_WORD(p) (NPROC * NSLOT + 1 + (p))
#endif

#define PG(p, s) ((p) * NSLOT + (s) - 1)
#define ME2 (me * 2)
#define FRAME (me * 2 + lvl)

/* The kernel's futex: FUTEX_WAIT returns at once if the word differs from
 * the value, else sleeps until a FUTEX_WAKE picks this sleeper, or a signal
 * interrupts it (EINTR); then the word is read again. */
inline futex_wait_then_load(addr, expected, word) {
  atomic {
    if
    :: word == expected -> qaddr[_pid] = addr
    :: else -> skip
    fi
  }
  atomic { qaddr[_pid] == 0 -> seen = word }
}

/* FUTEX_WAKE: wakes one sleeper on the word, any one (all of them, for the
 * creation's wake_all_waiting). */
inline futex_wake(addr, all) {
  atomic {
    n = 0;
    i = 0;
    do
    :: i < MAXINST ->
       if
       :: qaddr[i] == addr -> n++
       :: else -> skip
       fi;
       i++
    :: else -> break
    od;
    k = 0;
    do  /* the k-th sleeper is the one the kernel wakes */
    :: !all && k + 1 < n -> k++
    :: true -> break
    od;
    i = 0;
    do
    :: i < MAXINST && n > 0 ->
       if
       :: qaddr[i] == addr && (all || k == 0) -> qaddr[i] = 0; n--; k = 255
       :: qaddr[i] == addr && !all && k != 0 && k != 255 -> k--
       :: else -> skip
       fi;
       i++
    :: else -> break
    od;
    i = 0;
    n = 0;
    k = 0
  }
}

/* map_state(): mmap a page (all zero) and madvise it MADV_WIPEONFORK; it is
 * this frame's own until published. */
inline map_page() {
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
  page[PG(p, mine)].from = 0
}

/* writer_state(), and create_writer_state() when it is null; `then` is the
 * caller's first access to the page, folded into the load of a published
 * pointer (which never changes once set). */
#ifndef RULE_1_2_1
/* The published page; else one of this frame's own, published by
 * CAS(null -> mine); a loser unmaps its page and uses the winner's. Nobody
 * waits for anybody. */
#define WRITER_STATE(then) \
  if \
  :: atomic { ws[p] != 0 -> pg = PG(p, ws[p]); then } \
  :: atomic { ws[p] == 0 -> map_page() }; \
     atomic { \
       if \
       :: ws[p] == 0 -> ws[p] = mine \
       :: else -> page[PG(p, mine)].mapped = 0 /* munmap(mine) */ \
       fi; \
       pg = PG(p, ws[p]); \
       mine = 0 \
     }; \
     atomic { then } \
  fi
#else
/* 1.2.1: one creator per pid, the others sleep on the claim; a claim by
 * another pid is taken over, its creator being in another process. */
#define WRITER_STATE(then) \
  if \
  :: atomic { ws[p] != 0 -> pg = PG(p, ws[p]); then } \
  :: ws[p] == 0 -> \
     do \
     :: atomic { ws[p] != 0 -> pg = PG(p, ws[p]); seen = 0 }; break \
     :: atomic { ws[p] == 0 -> seen = creation[p] }; \
        if \
        :: seen == getpid[p] -> futex_wait_then_load(CREATION_WORD(p), seen, creation[p]); seen = 0 \
        :: seen == CREATED -> seen = 0 \
        :: else -> \
           atomic { /* CAS(claim -> self), signals blocked (SignalsBlocked) */ \
             if \
             :: creation[p] == seen -> creation[p] = getpid[p]; sigblocked[_pid] = 1; got = 1 \
             :: else -> got = 0 \
             fi; \
             seen = 0 \
           }; \
           if \
           :: got -> \
              atomic { map_page(); state_pid[p] = getpid[p] }; \
              atomic { ws[p] = mine; pg = PG(p, mine); mine = 0 }; \
              creation[p] = CREATED; \
              futex_wake(CREATION_WORD(p), 1); \
              sigblocked[_pid] = 0; \
              got = 0; \
              break \
           :: else -> skip \
           fi \
        fi \
     od; \
     assert(page[pg].mapped); \
     atomic { then } \
  fi
#endif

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

#ifdef RULE_1_2_1
/* reset(): forget_holder and an empty buffer. A frame of this process still
 * inside the buffer stays inside it, as in the program; a parent's is gone. */
inline reset_state() {
  page[pg].lockw = 0;
  page[pg].count = 0;
  if
  :: page[pg].from != p -> page[pg].owner = NONE
  :: else -> skip
  fi
}

/* 1.2.1's take_contended, in place of print_after_holder: a process other
 * than the one the state was made or last reset in, while a fork is in
 * progress, drops the holder. */
inline after_holder() {
  atomic {
    if
    :: forks_in_progress[p] != 0 && getpid[p] != state_pid[p] -> reset_state(); state_pid[p] = getpid[p]
    :: else -> skip
    fi
  }
  atomic { TRY_LOCK };
  if
  :: !got -> lock_contended()
  :: else -> got = 0
  fi
}
#define CLAIM dying_thread[p]
#else
inline after_holder() {
  reset_if_own_child();
  lock_contended()
}
#define CLAIM page[pg].claim
#endif

/* claim_last_words, from Message::write_and_abort: CAS(claim: 0 -> self);
 * the claimer writes to fd 2 and aborts the process; the same thread again
 * (a SIGABRT handler run by its abort() that printed and failed) aborts at
 * once; another thread pauses until the claimer's abort. */
inline die() {
  INSIDE_PRINT(1);
#ifndef RULE_1_2_1
  WRITER_STATE(skip);  /* quietly, as the claim lives in the page */
#endif
  atomic {
    if
    :: CLAIM == 0 -> CLAIM = me; got = 1; sigblocked[_pid] = 1
    :: else -> seen = CLAIM; got = 0
    fi
  }
  if
  :: got ->
     if
     :: skip
     :: seen = CLAIM; got = 0  /* abort()'s SIGABRT handler printed and failed */
     fi
  :: else -> skip
  fi;
  if
  :: got -> aborting[p] = 1                 /* the message on fd 2, abort() */
  :: !got && seen == me -> aborting[p] = 1  /* abort_at_once */
  :: !got && seen != me -> aborting[p]      /* pause() for ever, until this process aborts */
  fi
}

/* LineWriter(state.line).print_each with the lock held, then unlock; on an
 * output failure unlock_and_die, the bytes left in the buffer. */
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
  :: atomic { fails[p] < FAILS -> fails[p]++ } ->
     UNLOCK(assert(page[pg].owner == FRAME); page[pg].owner = NONE);
     die()
  :: else ->
     UNLOCK(assert(page[pg].owner == FRAME); page[pg].count = 0; page[pg].owner = NONE)  /* flush() */
  fi
}

/* print_to_stdout: try_lock; else held by this thread (a handler interrupted
 * its print): print_apart, the line in a stack buffer of its own; else
 * print_after_holder. held_by_this_thread is decided by the value the CAS
 * found: no other thread can make the lock this one's or stop it being so. */
inline print_to_stdout() {
  INSIDE_PRINT(1);
  CALL(1);
  WRITER_STATE(TRY_LOCK);
  if
  :: got -> got = 0; use_buffer()
  :: !got && seen / 2 == me ->
     seen = 0;
     if
     :: atomic { fails[p] < FAILS -> fails[p]++ } -> die()
     :: else -> skip
     fi
  :: !got && seen / 2 != me -> seen = 0; after_holder(); use_buffer()
  fi;
  CALL(-1);
  INSIDE_PRINT(-1)
}

/* The library's pthread_atfork handlers. */
#ifndef RULE_1_2_1
/* before_fork: the state, created quietly if absent (find_or_create_state);
 * where the page is cleared in children, nothing more; where it is copied,
 * forking_pid = getpid(), then forking_thread = this thread, plain stores.
 * No lock is taken. */
inline lib_prepare() {
  WRITER_STATE(skip);
  if
  :: !WIPE ->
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
 * a hold of this thread's own is left alone; else the buffer emptied, the
 * last words' claim dropped and forget_holder (the parent's frame inside the
 * buffer is gone with it; one of this process's own threads stays inside, as
 * in the program); forking_thread = 0 last, so that a signal handler that
 * prints on this thread meanwhile finds it and resets the copy itself. */
inline reset_inherited() {
  if
  :: atomic { page[pg].lockw / 2 == me } -> skip  /* held_by_this_thread */
  :: else ->
     page[pg].count = 0;
     page[pg].claim = 0;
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

/* after_fork_in_child: where the page is copied, reset_inherited. */
inline lib_child() {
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
#else
inline lib_prepare() {
  forks_in_progress[p]++
}

inline lib_parent() {
  forks_in_progress[p]--
}

inline lib_child() {
  atomic {
    if
    :: ws[p] != 0 -> pg = PG(p, ws[p]); reset_state()
    :: else -> skip
    fi;
    state_pid[p] = getpid[p];
    forks_in_progress[p] = 0
  }
}
#endif

/* pthread_create of a thread that prints once: its identity is any one not
 * live in this process (in a child, a parent thread's it does not have), or
 * a fresh one. */
inline start_printer() {
  atomic {
    i = 1;
    do
    :: i < next_id && !alive[p * MAXID + i] -> break
    :: i < next_id -> i++
    :: i >= next_id -> i = next_id; next_id++; break
    od;
    assert(i < MAXID);
    alive[p * MAXID + i] = 1;
    n = run Thread(p, i, PRINTER, FRESH);
    running[n] = 1;
    i = 0;
    n = 0
  }
}

/* The host's handlers: a prepare handler that prints, a child handler that
 * prints, one that starts a printing thread. */
inline host_prepare() {
  if
  :: HOST_PREPARE -> print_to_stdout()
  :: else -> skip
  fi
}

inline host_child() {
  if
  :: HOST_CHILD_PRINT -> print_to_stdout()
  :: else -> skip
  fi;
  if
  :: HOST_CHILD_THREAD -> start_printer()
  :: else -> skip
  fi
}

/* The kernel's part of every fork, one step: the child's memory is the
 * parent's at this instant (the writer's page all zero where WIPE), and its
 * one thread is the forking one, with the same identity. */
inline kernel_fork(how) {
  c = nproc;
  nproc++;
  ws[c] = ws[p];
  i = 1;
  do
  :: i <= NSLOT ->
     page[PG(c, i)].mapped = page[PG(p, i)].mapped;
     if
     :: WIPE -> skip  /* page[] starts all zero, and each child's slots are new */
     :: else ->
        page[PG(c, i)].lockw = page[PG(p, i)].lockw;
        page[PG(c, i)].count = page[PG(p, i)].count;
        page[PG(c, i)].claim = page[PG(p, i)].claim;
        page[PG(c, i)].fthread = page[PG(p, i)].fthread;
        page[PG(c, i)].fpid = page[PG(p, i)].fpid;
        page[PG(c, i)].owner = page[PG(p, i)].owner;
        page[PG(c, i)].from = page[PG(p, i)].from
     fi;
     i++
  :: else -> break
  od;
#ifdef RULE_1_2_1
  creation[c] = creation[p];
  forks_in_progress[c] = forks_in_progress[p];
  state_pid[c] = state_pid[p];
  dying_thread[c] = dying_thread[p];
#endif
  if
  :: getpid[c] = c + 1
#if defined(RULE_1_2_1) || PIDNS
  :: getpid[c] = getpid[p]  /* a new pid namespace, where it has its parent's pid */
#endif
  fi;
  alive[c * MAXID + me] = 1;
  i = run Thread(c, me, FORKER, how);
  running[i] = 1;
  if
  :: SIG_FORKER & 2 -> run Signal(c, i, me)
  :: else -> skip
  fi;
  i = 0;
  c = 0
}

/* fork(): the prepare handlers in reverse order of registration, the
 * kernel's copy, the parent handlers in order of registration (the child
 * handlers run in the child's Thread). */
inline fork_with_handlers() {
  INSIDE_FORK(1);
  CALL(1);
  if
  :: host_first -> lib_prepare(); host_prepare()
  :: else -> host_prepare(); lib_prepare()
  fi;
  atomic { kernel_fork(FROM_FORK) };
  lib_parent();
  CALL(-1);
  INSIDE_FORK(-1)
}

/* A thread of process p. A printer prints PRINTS lines. The forking thread
 * prints FORKER_PRINTS lines and forks, by any means; in a child it is the
 * thread that returned from the fork: after fork() it runs the child
 * handlers in order of registration, then starts CHILD_SPAWN printers,
 * prints CHILD_PRINTS lines and may fork again. Frozen while a signal
 * handler runs on it. */
/* Escapes and the freeze cost the partial order reduction: only where used. */
#if FAILS
#define ENDS_WITH_ABORT unless { aborting[p] }
#else
#define ENDS_WITH_ABORT
#endif
#if SIG_PRINTER || SIG_FORKER
#define INTERRUPTIBLE provided (!frozen[_pid])
#else
#define INTERRUPTIBLE
#endif

proctype Thread(byte p; byte me; byte role; byte start) INTERRUPTIBLE {
  byte pg, mine, seen, c, i, n, k, acts;
  bool got;
  byte lvl = 0;
  assert(_pid < MAXINST);
  {
    if
    :: start == FROM_FORK ->
       /* still inside fork(): a signal handler may run in the child handlers
        * (SIG_IN_RESET 0: only outside the library's) */
       CALL(1);
       if
       :: host_first -> host_child(); CALL(SIG_IN_RESET - 1); lib_child(); CALL(1 - SIG_IN_RESET)
       :: else -> CALL(SIG_IN_RESET - 1); lib_child(); CALL(1 - SIG_IN_RESET); host_child()
       fi;
       CALL(-1)
    :: else -> skip
    fi;
    if
    :: role == PRINTER -> acts = PRINTS
    :: role == FORKER && start == FRESH -> acts = FORKER_PRINTS
    :: role == FORKER && start != FRESH -> acts = CHILD_PRINTS;
       do
       :: c < CHILD_SPAWN -> c++; start_printer()
       :: else -> c = 0; break
       od
    fi;
    do
    :: acts > 0 -> acts--; print_to_stdout()
    :: else -> break
    od;
    if
    :: role == FORKER ->
       if
       :: atomic { FORKS && forks + 1 < NPROC -> forks++ }; fork_with_handlers()
       :: atomic { BARE && forks + 1 < NPROC && MAY_FORK_BARE -> forks++; kernel_fork(FROM_BARE) }
       :: else -> skip
       fi
    :: else -> skip
    fi
  } ENDS_WITH_ABORT;
  atomic {
    running[_pid] = 0;
    qaddr[_pid] = 0;
    alive[p * MAXID + me] = 0
  }
}

/* A signal handler that prints, on the Thread whose Promela pid is `on`: it
 * may run at any step of that thread, and wakes it from a futex wait (EINTR);
 * the thread stays where it was until the handler returns. */
proctype Signal(byte p; byte on; byte me) {
  byte pg, mine, seen, i, n, k;
  bool got;
  byte lvl = 1;
  assert(_pid < MAXINST);
end:
  {
    atomic {
      calls[on] != 0 && !frozen[on] && !sigblocked[on] ->
      frozen[on] = 1;
      qaddr[on] = 0
    }
    print_to_stdout();
    frozen[on] = 0
  } ENDS_WITH_ABORT;
  atomic {
    qaddr[_pid] = 0;
    frozen[on] = 0  /* after an abort, so that the thread ends too */
  }
}

init {
  byte t, i;
  atomic {
    if
    :: host_first = 0
    :: HOST_PREPARE || HOST_CHILD_PRINT || HOST_CHILD_THREAD -> host_first = 1
    fi;
    getpid[0] = 1;
    do
    :: i < PRINTERS ->
       alive[next_id] = 1;
       t = run Thread(0, next_id, PRINTER, FRESH);
       running[t] = 1;
       if
       :: SIG_PRINTER && i == 0 -> run Signal(0, t, next_id)
       :: else -> skip
       fi;
       next_id++;
       i++
    :: else -> break
    od;
    i = 0;
    do
    :: i < FORKERS ->
       alive[next_id] = 1;
       t = run Thread(0, next_id, FORKER, FRESH);
       running[t] = 1;
       if
       :: (SIG_FORKER & 1) && i == 0 -> run Signal(0, t, next_id)
       :: else -> skip
       fi;
       next_id++;
       i++
    :: else -> break
    od;
    t = 0;
    i = 0
  }
}
