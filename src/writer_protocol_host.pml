/* The environment's second part, after the protocol it drives
 * (writer_protocol.pml): the host's program (its threads, a signal handler
 * that prints, its own fork handlers), fork() and the kernel's copy of a
 * process. */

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
 * parent's at this instant (the writer's page all zero where WIPE, and the
 * ordinary words as they are), its fd 1 at a line's start as its threads
 * see it, and its one thread is the forking one, with the same identity. */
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
  creators[c] = creators[p];
  claimed_by_pid[c] = claimed_by_pid[p];
  claimer[c] = claimer[p];
  claimer_pid[c] = claimer_pid[p];
  if
  :: getpid[c] = c + 1
#if PIDNS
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
 * prints FORKER_PRINTS lines and forks FORKER_FORKS times, by any means; in
 * a child it is the thread that returned from the fork: after fork() it runs
 * the child handlers in order of registration, then starts CHILD_SPAWN
 * printers, prints CHILD_PRINTS lines and may fork again (CHILD_FORKS). Frozen while a
 * signal handler runs on it. */
proctype Thread(byte p; byte me; byte role; byte start) INTERRUPTIBLE {
  byte pg, mine, seen, c, i, n, k, acts, lw;
  bool got;
  byte lvl = 0;
  byte on = _pid;  /* the thread whose signal mask this frame changes: its own */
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
       :: c < CHILD_SPAWN && (SPAWN_IN & (start == FROM_FORK -> 1 : 2)) -> c++; start_printer()
       :: else -> c = 0; break
       od
    fi;
    do
    :: acts > 0 -> acts--; print_to_stdout()
    :: else -> break
    od;
    if
    :: role == FORKER ->
       acts = (start == FRESH || CHILD_FORKS -> FORKER_FORKS : 0);
       do
       :: atomic { acts > 0 && FORKS && forks + 1 < NPROC -> acts--; forks++ }; fork_with_handlers()
       :: atomic { acts > 0 && BARE && forks + 1 < NPROC && MAY_FORK_BARE && (!BARE_SECOND || acts < FORKER_FORKS) ->
            acts--; forks++; kernel_fork(FROM_BARE) }
       :: else -> break
       od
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
 * may run at any step of that thread while its signals are not blocked, and
 * wakes it from a futex wait (EINTR); the thread stays where it was until
 * the handler returns. */
proctype Signal(byte p; byte on; byte me) {
  byte pg, mine, seen, i, n, k, lw;
  bool got;
  byte lvl = 1;
  assert(_pid < MAXINST);
end:
  {
    atomic {
      calls[on] != 0 && !frozen[on] && sigblocked[on] == 0 ->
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
