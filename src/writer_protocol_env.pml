/* The environment the writer's protocol (writer_protocol.pml) runs in, the
 * part it needs first: the model's parameters for the host and the kernel,
 * the processes and their threads' identities, the futex queues, signal
 * delivery, mmap's failures, fd 1 and the output failures. The host's
 * program and the kernel's fork are in writer_protocol_host.pml. */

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
#ifndef FORKER_FORKS
#define FORKER_FORKS 1
#endif
#ifndef FORKS
#define FORKS 1
#endif
#ifndef BARE
#define BARE 1
#endif
#ifndef BARE_SECOND
#define BARE_SECOND 0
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
#ifndef SPAWN_IN
#define SPAWN_IN 3
#endif
#ifndef CHILD_FORKS
#define CHILD_FORKS 1
#endif
#ifndef FAILS
#define FAILS 0
#endif
#ifndef MAP_FAILS
#define MAP_FAILS 0
#endif
#ifndef NO_MEMORY
#define NO_MEMORY 0
#endif
#ifndef LONG
#define LONG 0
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

#define MAXID 8     /* thread identities 1..7 */
#define MAXINST 12  /* Promela processes, for the futex queues */
#define NONE 0

/* Roles and beginnings of a thread. */
#define PRINTER 0
#define FORKER 1
#define FRESH 0      /* a first thread, or one started later */
#define FROM_FORK 1  /* a child's thread after fork(): the child handlers run first */
#define FROM_BARE 2  /* a child's thread after a fork without handlers */

byte nproc = 1;
byte forks;                 /* forks begun: at most NPROC - 1 */
bool aborting[NPROC];       /* abort(): every thread of the process ends */
bool alive[NPROC * MAXID];  /* identities of the live threads of each process */
byte next_id = 1;
byte getpid[NPROC];         /* getpid(): a child in a new pid namespace may have its parent's */
bool host_first;            /* the host registered its fork handlers before the library's */

/* The futex queues: the word each Promela process sleeps on, 0 when awake.
 * Private futexes of two processes are two queues: the address names the
 * process. */
byte qaddr[MAXINST];
bool frozen[MAXINST];       /* a signal handler runs on this thread */
bool running[MAXINST];
byte sigblocked[MAXINST];   /* pthread_sigmask(SIG_BLOCK, all): scopes that blocked every signal */
byte calls[MAXINST];        /* prints and forks the thread is inside: where a handler may run */
#if SIG_PRINTER || SIG_FORKER
#define CALL(d) calls[_pid] = calls[_pid] + (d)
#else
#define CALL(d) skip
#endif

/* Per process: the output failures and the threads inside a print or dying,
 * and inside fork() (for LIMIT); in the run, the mappings that fail. */
byte fails[NPROC];
byte map_fails;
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

/* fd 1 as each process's threads see it: the thread whose line has gone out
 * in part (a line longer than the buffer), else NONE. A line of another
 * thread written meanwhile is two lines mixed. A signal handler's line apart
 * may go out inside its own thread's interrupted line: that is one thread. */
byte out[NPROC];
#define FD1_PART atomic { assert(out[p] == NONE || out[p] == me); out[p] = me }
#define FD1_LINE assert(out[p] == NONE || out[p] == me); out[p] = NONE
#define FD1_APART atomic { assert(out[p] == NONE || out[p] == me) }

/* The kernel's futex: FUTEX_WAIT sleeps only while the word reads as the
 * value, until a FUTEX_WAKE picks this sleeper or a signal interrupts it
 * (EINTR). futex_wait_then_load reads the word again after it. */
inline futex_wait(addr, expected, word) {
  atomic {
    if
    :: word == expected -> qaddr[_pid] = addr
    :: else -> skip
    fi
  }
  qaddr[_pid] == 0
}

inline futex_wait_then_load(addr, expected, word) {
  atomic {
    if
    :: word == expected -> qaddr[_pid] = addr
    :: else -> skip
    fi
  }
  atomic { qaddr[_pid] == 0 -> seen = word }
}

/* FUTEX_WAKE: wakes one sleeper on the word, any one, or all of them. */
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

/* Escapes and the freeze cost the partial order reduction: only where used. */
#if FAILS || MAP_FAILS
#define ENDS_WITH_ABORT unless { aborting[p] }
#else
#define ENDS_WITH_ABORT
#endif
#if SIG_PRINTER || SIG_FORKER
#define INTERRUPTIBLE provided (!frozen[_pid])
#else
#define INTERRUPTIBLE
#endif
