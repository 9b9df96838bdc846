/* The backup protocol of one directory, for SPIN to exhaust: runs of kesta
 * that may be killed, or lose the power, before any step; a logger that
 * writes the log meanwhile; and one last run, with no fault and no logger,
 * after which every line the logger wrote must be in the backup exactly
 * once, with no piece of a copy left. docs/model.md says what is modelled,
 * what is left out and how each step maps to the code.
 *
 * The model is of the protocol as the code has it. Eight of its steps were
 * found wanting in an earlier version of the code, each marked "Earlier
 * code" below: mark_unfinished_again, the whole copy compared in judge
 * whatever the log's time, the late arrivals taken in beyond the following
 * time, cut_back keeping a note that goes on from an earlier copy, and four
 * of the log set aside (kept while held, taken in before the log, what
 * arrived taken in under the hold, its note kept by a failed take-in). The
 * switches -D... below put each back as that code had it, and SPIN finds
 * each. A change to a step of the code changes its step here too.
 *
 * Bounds (each may be given with -D at spin -a):
 *   LINES         lines the logger appends, at most            (default 3)
 *   FAULTS        kills and power losses, together, at most    (default 2)
 *   RUNS          runs of each of the two run processes        (default 1)
 *   LOGGER_STEPS  opens, appends, closes and rewrites, at most (default 6)
 *   REWRITES      rewrites of the log in place, at most        (default 1)
 *   FAILURES      appends to the backup that fail (a full disk) (default 1)
 * and the last run, which has no fault. The rounds of delete_log are the
 * code's five. With these bounds SPIN exhausts 19,666,892 states in about
 * 41 s and 1.5 GB on one core (tests/model/check.sh); docs/model.md gives
 * the wider bounds exhausted.
 *
 * Planted faults, one switch each; each must be found:
 *   -DARRIVALS_AFTER_COMPLETE_NOTE_UNNOTED  text that arrives after the copy
 *       was noted complete is appended with no unfinished note first, as
 *       delete_log's rounds and take_in_late_arrivals do now.
 *   -DNO_FLUSH_BEFORE_DELETION  the copy is not flushed (log_copy::flush
 *       does nothing), so the log may go before its text is on disk.
 *   -DNOTE_TRUSTED_BY_TIME  a complete note whose log kept its noted length
 *       is trusted without its text compared where the log's time is
 *       unchanged.
 *   -DLATE_ARRIVALS_WITHIN_FOLLOWING_TIME  text written into the log after
 *       its deletion is followed only within the time that the run's first
 *       following of arrivals began, as log_copy::copy_arrivals does now.
 *   -DCUT_BACK_CLEARS_CONTINUED_NOTE  a failed append clears an unfinished
 *       note that goes on from an earlier copy, as copy_note::cut_back does
 *       now.
 *   -DSET_ASIDE_REMOVED_WHILE_HELD  the file set aside is unlinked
 *       however the wait for a late writer ended, as take_in_late_arrivals
 *       did before it kept the file of a writer still seen to hold it.
 *   -DLOG_BEFORE_SET_ASIDE_TAKEN_IN  a run whose take-in of the file set
 *       aside failed goes on to the log, whose note takes the place of the
 *       one that names that file.
 *   -DSET_ASIDE_NOT_TAKEN_IN  no run takes in a file set aside.
 *   -DSET_ASIDE_ARRIVALS_UNCOPIED  the take-in deletes the file set aside
 *       without copying what a writer wrote into it just before the hold.
 *   -DSET_ASIDE_UNNAMED_AFTER_CUT_BACK  a failed take-in cuts back as any
 *       copy does, and so clears a note of a copy from the file's start.
 *   -DSTRICT_LATE  no exemption for text written into a deleted log whose
 *       deleting run then died or could not append it.
 */

#ifndef LINES
#define LINES 3
#endif
#ifndef FAULTS
#define FAULTS 2
#endif
#ifndef RUNS
#define RUNS 1
#endif
#ifndef LOGGER_STEPS
#define LOGGER_STEPS 6
#endif
#ifndef REWRITES
#define REWRITES 1
#endif
#ifndef FAILURES
#define FAILURES 1
#endif

#define ROUNDS 5
#define IDS (LINES * (REWRITES + 1) + 1)   /* line ids 1.., 0 is a torn write's zeros */
#define BACKUP_ROOM (2 * IDS + 2)
#define LOG_ROOM (LINES + 1)

mtype = { none, unfinished, complete };
mtype = { kill, power_loss };
mtype = { open_run_files, clear_left_over, cut_back, judge, mark_unfinished, copy_what_is_there,
          flush, copy_arrivals, mark_unfinished_again, mark_complete, record,
          backup_holds_the_copy, hold_log, let_go_of_the_hold, check_unchanged,
          remove_still_alone, set_aside, remove_unlink, opened_in_the_deletion,
          wait_until_let_go, remove_set_aside, clear_the_note, take_in_set_aside_log,
          ended };

/* The log: the file its name reaches now (gen 0: none), and the file that
 * was deleted while a handle still reached it, or that still has the name
 * QM1_LOG.DEL it was set aside under (aside). */
byte log_gen;
byte log[LOG_ROOM];
byte log_len;
byte log_time;
byte deleted_gen;
byte deleted[LOG_ROOM];
byte deleted_len;
byte deleted_time;
bit aside;
byte next_gen = 1;

/* What a line's bytes look like, by line id: a rewritten line may look as
 * the line it replaced (its ends) or not (its middle). */
byte look[IDS + 1];
bit overwritten[IDS + 1];
byte next_id = 1;
byte lines_written;

/* The backup: its length now, and how much of it is on disk. */
byte backup[BACKUP_ROOM];
byte backup_len;
byte backup_durable;

/* The note, written and flushed in one step; cleared without a flush. */
mtype note_state = none;
byte note_backup_length;
byte note_origin;
byte note_gen;
byte note_log_start;
byte note_log_end;
byte note_time;
bit note_cleared;

/* Directory changes not yet on disk, in their order: the log's deletion
 * (its rename or unlink), the set-aside file's unlink, then the note's
 * clearing. A flush by anyone commits them all. */
bit deletion_pending;
bit aside_removal_pending;
bit clearing_pending;

byte backup_lock;          /* pid of the run that holds the backup's lock */
byte lease_gen;            /* the file a run holds its lease on */
bit lease_broken;          /* an open has asked for that file since */

/* The logger's handle, or the open that waits for a lease to go. */
byte logger_gen;
bit logger_waits;
byte logger_wait_gen;
bit logger_done;
byte rewrites;

byte faults;
mtype fault;               /* the last fault, for the trail */
byte failures;
byte runs_done;

/* Lines written into the log after its deletion, through an open that found
 * it before; and whether the run that deleted it died before it took them
 * in, which nothing can then make good. */
bit late[IDS + 1];
bit late_given_up;

#define commit_directory()  deletion_pending = 0; aside_removal_pending = 0; clearing_pending = 0
#define LOOK(id)            look[id]

/* The run reads through the handle it opened, whichever file that now is. */
#define RUN_LEN   (run_gen == log_gen -> log_len : (run_gen == deleted_gen -> deleted_len : 0))
#define RUN_AT(i) (run_gen == log_gen -> log[i] : deleted[i])
#define RUN_TIME  (run_gen == log_gen -> log_time : deleted_time)

/* A power loss: what was flushed stays; of the backup's unflushed tail a
 * prefix stays, each line of it as written or as a torn write's zeros; of
 * the unflushed directory changes a prefix stays. Every handle goes. */
inline lose_the_power() {
    at = backup_durable;
    do
    :: at < backup_len ->
        if
        :: skip
        :: backup[at] = 0
        :: backup_len = at; break
        fi;
        at++
    :: else -> break
    od;
    at = backup_len;
    do
    :: at < BACKUP_ROOM -> backup[at] = 0; at++
    :: else -> break
    od;
    backup_durable = backup_len;
    if
    :: skip
    :: clearing_pending -> note_cleared = 0
    :: aside_removal_pending && !deletion_pending ->
        note_cleared = note_cleared & !clearing_pending;
        aside = 1
    :: deletion_pending && log_gen == 0 ->
        note_cleared = note_cleared & !clearing_pending;
        aside = 0;
        log_gen = deleted_gen;
        at = 0;
        do
        :: at < deleted_len -> log[at] = deleted[at]; at++
        :: else -> break
        od;
        log_len = deleted_len;
        log_time = deleted_time;
        deleted_gen = 0
    fi;
    at = 0;
    deletion_pending = 0;
    aside_removal_pending = 0;
    clearing_pending = 0;
    logger_gen = 0;
    logger_waits = 0;
    lease_gen = 0;
    lease_broken = 0
}

/* Before every step a faulty run may be killed, or the power may go. */
#define STEP(name) \
    step = name; \
    if \
    :: faulty && faults < FAULTS -> faults++; fault = kill; goto killed \
    :: faulty && faults < FAULTS -> faults++; fault = power_loss; lose_the_power(); goto killed \
    :: true \
    fi

/* A run that waits for the backup's lock may be killed; the power goes only
 * in a step of the run that holds it, and ends every run. */
#define FIRST_STEP(name) \
    step = name; \
    if \
    :: faulty && faults < FAULTS -> faults++; fault = kill; goto killed \
    :: true \
    fi

inline write_to_backup(id) {
    assert(backup_len < BACKUP_ROOM);
    backup[backup_len] = id;
    backup_len++
}

/* log_copy::copy_what_is_there, one line a step. */
inline copy_what_is_there_loop() {
    do
    :: atomic { STEP(copy_what_is_there);
        if
        :: text_end < RUN_LEN ->
            if
            :: text_end == copy_start_at -> head = LOOK(RUN_AT(text_end))
            :: else
            fi;
            got = RUN_AT(text_end);
            if
            :: faulty && failures < FAILURES ->
                /* write_all fails, part of the line written or none. */
                failures++;
                write_failed = 1;
                if
                :: write_to_backup(got)
                :: skip
                fi;
                break
            :: true
            fi;
            tail = LOOK(got);
            write_to_backup(got);
            text_end++;
            last_read++
        :: else -> break
        fi }
    od
}

/* log_copy::flush */
inline flush_the_copy() {
    atomic { STEP(flush);
#ifndef NO_FLUSH_BEFORE_DELETION
        backup_durable = backup_len;
        commit_directory()
#endif
    }
}

/* log_copy::copy_arrivals: copies while text arrives, for as long as the
 * following time allows. */
inline copy_arrivals_loop(taking_late) {
    do
    :: atomic { STEP(copy_arrivals);
        if
        :: faulty && !taking_late -> stopped_early = 1; break
        :: true
        fi;
        last_read = 0 }
        copy_what_is_there_loop();
        if
        :: last_read == 0 || write_failed -> break
        :: else
        fi;
        flush_the_copy()
    od
}

/* copy_note::mark_complete and the directory's flush that follows it. */
inline note_complete() {
    atomic { STEP(mark_complete);
        note_state = complete;
        note_backup_length = backup_len;
        note_log_end = text_end;
        note_time = RUN_TIME;
        note_cleared = 0;
        noted_length = backup_len;
        reopened = 0;
        commit_directory() }
}

/* Before anything is appended after a complete note, the note says again
 * that a copy is under way, from where the complete copy ended: the backup
 * length the complete note's, log_start where its text ended, the origin
 * as it was. Earlier code appended with the complete note standing
 * (ARRIVALS_AFTER_COMPLETE_NOTE_UNNOTED). */
inline reopen_the_note() {
#ifdef ARRIVALS_AFTER_COMPLETE_NOTE_UNNOTED
    skip
#else
    atomic { STEP(mark_unfinished_again);
        if
        :: note_state == complete && !note_cleared ->
            note_state = unfinished;
            kept_start = note_log_start;
            kept_time = note_time;
            note_log_start = text_end;
            note_log_end = RUN_LEN;
            note_time = 0;
            reopened = 1;
            commit_directory()
        :: else
        fi }
#endif
}

/* The backup cut to a length, its tail no longer there, and flushed. */
inline truncate_backup(length) {
    backup_len = length;
    at = length;
    do
    :: at < BACKUP_ROOM -> backup[at] = 0; at++
    :: else -> break
    od;
    at = 0;
    backup_durable = backup_len;
    commit_directory()
}

/* copy_note::cut_back: the backup back to the length last noted, and the
 * note cleared unless it says a copy is whole. A note reopened after a
 * whole copy is put back as it was. An unfinished note that goes
 * on from an earlier copy of this log (log_start above 0: a complete note
 * judged at the start of the run, or one reopened before arrivals) is kept
 * too: the backup holds that earlier copy, and the next run goes on from
 * where it ended. Earlier code cleared it, so that the next run copied the
 * whole log again (CUT_BACK_CLEARS_CONTINUED_NOTE). The take-in of a file
 * set aside keeps its note whatever it says (keep_note), so that the file
 * stays named; earlier code cleared that one too
 * (SET_ASIDE_UNNAMED_AFTER_CUT_BACK). */
inline cut_back_the_copy() {
    atomic { STEP(cut_back);
        truncate_backup(noted_length);
        if
        :: note_state == complete -> skip
        :: note_state == unfinished && reopened && !note_cleared ->
            note_state = complete;
            note_log_end = note_log_start;
            note_log_start = kept_start;
            note_time = kept_time;
            reopened = 0
#ifndef CUT_BACK_CLEARS_CONTINUED_NOTE
        :: note_state == unfinished && !reopened && note_log_start > 0 -> skip
#endif
#ifndef SET_ASIDE_UNNAMED_AFTER_CUT_BACK
        :: note_state == unfinished && !reopened && keep_note -> skip
#endif
        :: else -> note_cleared = 1
        fi }
}

/* backup_protocol.cpp: copy_arrivals_and_note, where a complete note came before. */
inline copy_arrivals_and_note(taking_late) {
    reopen_the_note();
    copy_arrivals_loop(taking_late);
    if
    :: !write_failed -> note_complete()
    :: else
    fi
}

/* copy_note.cpp: holds_both_ends_of, with one line for each sample. */
inline holds_both_ends_of(backup_end, log_end) {
    if
    :: note_origin > backup_end -> same = 0
    :: log_end == 0 -> same = 1
    :: else ->
        same = (backup_end - note_origin >= 1 && log_end <= RUN_LEN &&
                LOOK(backup[note_origin]) == LOOK(RUN_AT(0)) &&
                LOOK(backup[backup_end - 1]) == LOOK(RUN_AT(log_end - 1)))
    fi
}

/* copy_note.cpp: holds_copy_of, a torn write's zeros allowed. */
inline holds_copy_of(backup_from, log_from) {
    at = backup_from;
    from = log_from;
    same = 1;
    do
    :: at < backup_len ->
        if
        :: from >= RUN_LEN -> same = 0; break
        :: else
        fi;
        if
        :: backup[at] != 0 && LOOK(backup[at]) != LOOK(RUN_AT(from)) -> same = 0; break
        :: else
        fi;
        at++;
        from++
    :: else -> break
    od
}

/* copy_note.cpp: holds_whole_copy. */
inline holds_whole_copy(backup_end, log_end) {
    at = note_origin;
    from = 0;
    same = (note_origin <= backup_end);
    do
    :: same && from < log_end ->
        if
        :: at >= backup_end || LOOK(backup[at]) != LOOK(RUN_AT(from)) -> same = 0
        :: else -> at++; from++
        fi
    :: else -> break
    od;
    same = same && at == backup_end
}

/* A complete note whose log kept its noted length is trusted only once its
 * whole text is compared. Earlier code compared it only where the log's
 * time had changed (NOTE_TRUSTED_BY_TIME). */
#ifdef NOTE_TRUSTED_BY_TIME
#define WHOLE_COPY_COMPARED (RUN_TIME != note_time)
#else
#define WHOLE_COPY_COMPARED true
#endif

/* copy_note::judge: where this run's copy starts. */
inline judge_the_note() {
    start_length = backup_len;
    start_offset = 0;
    start_origin = backup_len;
    if
    :: note_state == none || note_cleared || note_gen != run_gen ||
       note_log_start > note_log_end || note_log_start > RUN_LEN -> skip
    :: else ->
        if
        :: note_state == unfinished ->
            if
            :: note_backup_length > backup_len -> skip
            :: else ->
                same = 1;
                if
                :: note_log_start > 0 -> holds_both_ends_of(note_backup_length, note_log_start)
                :: else
                fi;
                if
                :: same ->
                    holds_copy_of(note_backup_length, note_log_start);
                    if
                    :: same ->
                        truncate_backup(note_backup_length);
                        start_length = note_backup_length;
                        start_offset = note_log_start;
                        start_origin = (note_log_start > 0 -> note_origin : note_backup_length)
                    :: else
                    fi
                :: else
                fi
            fi
        :: note_state == complete ->
            if
            :: note_backup_length != backup_len || RUN_LEN < note_log_end -> skip
            :: else ->
                holds_both_ends_of(note_backup_length, note_log_end);
                if
                :: same && RUN_LEN == note_log_end && WHOLE_COPY_COMPARED ->
                    holds_whole_copy(note_backup_length, note_log_end)
                :: else
                fi;
                if
                :: same ->
                    start_offset = note_log_end;
                    start_origin = note_origin
                :: else
                fi
            fi
        fi
    fi;
    at = 0; from = 0; same = 0
}

/* log_copy::check_unchanged: the file is no shorter than the copy, and its
 * samples at both ends of the copy are as they were read. */
#define UNCHANGED (RUN_LEN >= text_end && \
                   (text_end == copy_start_at || \
                    (LOOK(RUN_AT(copy_start_at)) == head && LOOK(RUN_AT(text_end - 1)) == tail)))

#define NOTHING_ARRIVED (RUN_LEN == text_end)

/* A run's own state, forgotten once a copy is over. */
#define forget_the_copy() \
    run_gen = 0; text_end = 0; copy_start_at = 0; last_read = 0; head = 0; tail = 0; \
    noted_length = 0; start_length = 0; start_offset = 0; start_origin = 0; \
    at = 0; from = 0; round = 0; got = 0; same = 0; stopped_early = 0; under_the_hold = 0; \
    held = 0; write_failed = 0; reopened = 0; deleted_log = 0; renamed = 0; let_go = 0; \
    aside_stays = 0; kept_start = 0; kept_time = 0; keep_note = 0

/* copy_note::mark_unfinished */
inline note_unfinished() {
    atomic { STEP(mark_unfinished);
        note_state = unfinished;
        note_backup_length = start_length;
        note_origin = start_origin;
        note_gen = run_gen;
        note_log_start = start_offset;
        note_log_end = RUN_LEN;
        note_time = 0;
        note_cleared = 0;
        noted_length = start_length;
        text_end = start_offset;
        copy_start_at = start_offset;
        commit_directory() }
}

/* backup_protocol.cpp take_in_late_arrivals, once the log has lost its
 * name: where the lease was broken, the wait for the late writer, which may
 * end with the writer still seen to hold the file; what it wrote is taken
 * in whole (log_copy::copy_last_of_text), the note reopened first and the
 * copy noted complete after. Earlier code took it in through copy_arrivals,
 * which follows only within the two seconds that began with the run's
 * first following of arrivals, which a long run has spent, and then dropped
 * the late text (LATE_ARRIVALS_WITHIN_FOLLOWING_TIME). The file set aside
 * is unlinked only where no writer is seen to hold it; else it keeps its
 * name, and the note that names it, for the next run (aside_stays). Earlier
 * code unlinked it however the wait ended (SET_ASIDE_REMOVED_WHILE_HELD).
 * What a writer writes into a file with no name is lost with it. */
inline take_in_late_arrivals() {
    atomic { STEP(opened_in_the_deletion); let_go = 1 }
    if
    :: lease_broken ->
        atomic { STEP(wait_until_let_go);
            lease_gen = 0; lease_broken = 0 }
        if
        :: logger_gen != run_gen && !(logger_waits && logger_wait_gen == run_gen) -> let_go = 1
        :: let_go = 0
        fi;
#ifdef LATE_ARRIVALS_WITHIN_FOLLOWING_TIME
        copy_arrivals_and_note(0);
#else
        copy_arrivals_and_note(1);
#endif
        if
        :: write_failed ->
            cut_back_the_copy();
            if
            :: renamed && aside -> aside_stays = 1
            :: else -> late_given_up = 1
            fi
        :: else
        fi
    :: else
    fi;
    if
    :: aside_stays
#ifndef SET_ASIDE_REMOVED_WHILE_HELD
    :: !aside_stays && !let_go && renamed && aside -> aside_stays = 1
#endif
    :: else ->
        if
        :: !let_go && !(renamed && aside) -> late_given_up = 1
        :: else
        fi;
        atomic { STEP(remove_set_aside);
            if
            :: renamed && aside -> aside = 0; aside_removal_pending = 1
            :: else
            fi }
    fi;
    deleted_log = 0
}

/* backup_protocol.cpp take_in_set_aside_log, before the log is opened:
 * where QM1_LOG.DEL is there and the note names it, the text past the note
 * is copied and noted, and the file deleted under a hold as a log is, its
 * late text taken in and the note cleared. Where it stays, so must its
 * note, and the run ends before it opens the log, whose note would take the
 * place of that one (earlier code went on: LOG_BEFORE_SET_ASIDE_TAKEN_IN).
 * SET_ASIDE_NOT_TAKEN_IN leaves the file alone. Then the log is opened. */
inline take_in_set_aside() {
    atomic { STEP(take_in_set_aside_log);
        if
#ifndef SET_ASIDE_NOT_TAKEN_IN
        :: aside && note_state != none && !note_cleared && note_gen == deleted_gen ->
            run_gen = deleted_gen;
            keep_note = 1
#endif
        :: else -> run_gen = log_gen; goto opened
        fi }
    atomic { STEP(judge); judge_the_note() }
    note_unfinished();
    copy_what_is_there_loop();
    if
    :: write_failed -> goto failed
    :: else
    fi;
    flush_the_copy();
    note_complete();
    atomic { STEP(hold_log);
        if
        :: logger_gen == run_gen || (logger_waits && logger_wait_gen == run_gen) -> goto stays
        :: else -> lease_gen = run_gen; lease_broken = 0
        fi }
    /* What a writer that held the file until the hold wrote into it is
     * taken in under the hold, which keeps further opens waiting. Earlier
     * code deleted the file with it (SET_ASIDE_ARRIVALS_UNCOPIED). */
#ifndef SET_ASIDE_ARRIVALS_UNCOPIED
    if
    :: !NOTHING_ARRIVED ->
        copy_arrivals_and_note(1);
        if
        :: write_failed -> goto failed
        :: else
        fi
    :: else
    fi;
#endif
    atomic { STEP(check_unchanged);
        if
        :: !UNCHANGED -> goto stays
        :: else
        fi }
    atomic { STEP(remove_still_alone);
        if
        :: lease_broken || !aside -> goto stays
        :: else
        fi }
    atomic { STEP(remove_unlink);
        aside = 0;
        aside_removal_pending = 1;
        deleted_log = 1 }
    take_in_late_arrivals();
    atomic { STEP(clear_the_note);
        lease_gen = 0;
        note_cleared = 1;
        clearing_pending = 1 }
    forget_the_copy();
    run_gen = log_gen;
    goto opened;
failed:
    cut_back_the_copy();
stays:
    lease_gen = 0;
    lease_broken = 0;
#ifdef LOG_BEFORE_SET_ASIDE_TAKEN_IN
    forget_the_copy();
    run_gen = log_gen;
#else
    aside_stays = 1;
#endif
opened: skip
}

proctype kesta_run(bit faulty; byte runs) {
    mtype step;
    byte run_gen, text_end, copy_start_at, last_read, head, tail, noted_length;
    byte start_length, start_offset, start_origin, at, from, round, got;
    bit same, stopped_early, under_the_hold, held, deleted_log, write_failed, reopened;
    bit renamed, let_go, aside_stays, keep_note;
    byte kept_start, kept_time;
    byte left = runs;
    do
    :: left > 0 ->
        left--;
        atomic { FIRST_STEP(open_run_files);
            backup_lock == 0 -> backup_lock = _pid }
        take_in_set_aside();
        if
        :: aside_stays -> goto finished
        :: else
        fi;
        if
        :: run_gen == 0 ->
            atomic { STEP(clear_left_over);
                if
                :: note_state != none && !note_cleared -> note_cleared = 1; clearing_pending = 1
                :: else
                fi }
            goto finished
        :: else
        fi;
        atomic { STEP(judge); judge_the_note() }
        note_unfinished();
        /* copy_to_end_of_text, then the arrivals, then the note. */
        copy_what_is_there_loop();
        if
        :: !write_failed -> flush_the_copy(); copy_arrivals_loop(0)
        :: else
        fi;
        if
        :: write_failed -> cut_back_the_copy(); goto finished
        :: else
        fi;
        note_complete();
        atomic { STEP(record); commit_directory() }
        /* delete_log and its rounds. */
        round = 1;
        do
        :: round > ROUNDS -> goto kept
        :: else ->
            atomic { STEP(backup_holds_the_copy);
                if
                :: stopped_early || backup_len < noted_length -> goto kept
                :: else
                fi;
                under_the_hold = (round == ROUNDS) }
            if
            :: !under_the_hold && !NOTHING_ARRIVED ->
                copy_arrivals_and_note(0);
                if
                :: write_failed -> cut_back_the_copy(); goto kept
                :: else
                fi;
                round++;
                goto next_round
            :: else
            fi;
            atomic { STEP(hold_log);
                if
                :: logger_gen == run_gen || (logger_waits && logger_wait_gen == run_gen) ->
                    goto kept
                :: else -> lease_gen = run_gen; lease_broken = 0; held = 1
                fi }
            if
            :: !NOTHING_ARRIVED ->
                if
                :: !under_the_hold ->
                    atomic { STEP(let_go_of_the_hold); lease_gen = 0; held = 0 }
                :: else
                fi;
                copy_arrivals_and_note(0);
                if
                :: write_failed -> cut_back_the_copy(); goto kept
                :: else
                fi;
                if
                :: !held -> round++; goto next_round
                :: else
                fi
            :: else
            fi;
            atomic { STEP(check_unchanged);
                if
                :: stopped_early || !UNCHANGED -> goto kept
                :: else
                fi }
            /* deletion_hold::remove: the last look, then the deletion, with
             * nothing of the run's own in between. */
            atomic { STEP(remove_still_alone);
                if
                :: lease_broken || log_gen != run_gen -> goto kept
                :: else
                fi }
            /* The rename to QM1_LOG.DEL, or where it is refused the
             * unlink: the file loses the log's name either way, and keeps
             * another only where it was set aside. */
            atomic { STEP(set_aside);
                if
                :: renamed = 1
                :: renamed = 0
                fi;
                deleted_gen = log_gen;
                at = 0;
                do
                :: at < log_len -> deleted[at] = log[at]; at++
                :: else -> break
                od;
                at = 0;
                deleted_len = log_len;
                deleted_time = log_time;
                aside = renamed;
                log_gen = 0;
                log_len = 0;
                deleted_log = 1;
                deletion_pending = 1 }
            take_in_late_arrivals();
            if
            :: aside_stays -> goto finished
            :: else -> goto removed
            fi;
next_round: skip
        od;
removed:
        atomic { STEP(clear_the_note);
            lease_gen = 0;
            note_cleared = 1;
            clearing_pending = 1 }
        goto finished;
kept:
        lease_gen = 0;
        lease_broken = 0;
finished:
killed:
        atomic {
            step = ended;
            /* A run that dies with the log's file set aside leaves it to
             * the next run; one that unlinked it leaves what a late writer
             * wrote there beyond reach. */
            if
            :: deleted_log && !(renamed && aside) -> late_given_up = 1
            :: else
            fi;
            deleted_log = 0;
            if
            :: backup_lock == _pid -> backup_lock = 0
            :: else
            fi;
            if
            :: lease_gen == run_gen -> lease_gen = 0; lease_broken = 0
            :: else
            fi;
            forget_the_copy()
        }
    :: else -> break
    od;
    runs_done++
}

/* A logger: at each step it opens the log (making it where it is gone),
 * appends a line, closes it, or rewrites it in place; so it writes a line
 * to a file it opens each time, or holds the file open. An open that finds
 * the log under a run's lease breaks the lease at once and waits for it. */
proctype logger() {
    byte steps = LOGGER_STEPS;
    byte at;
    do
    :: atomic { logger_waits && lease_gen != logger_wait_gen ->
        logger_gen = logger_wait_gen; logger_waits = 0; logger_wait_gen = 0 }
    :: atomic { steps > 0 && logger_gen == 0 && !logger_waits && rewrites == 0 ->
        steps--;
        if
        :: log_gen == 0 ->
            log_gen = next_gen; next_gen++; log_len = 0; log_time = 0;
            logger_gen = log_gen;
            commit_directory()
        :: log_gen != 0 && lease_gen == log_gen ->
            lease_broken = 1; logger_waits = 1; logger_wait_gen = log_gen
        :: log_gen != 0 && lease_gen != log_gen -> logger_gen = log_gen
        fi }
    :: atomic { steps > 0 && logger_gen != 0 && lines_written < LINES ->
        steps--;
        lines_written++;
        look[next_id] = next_id;
        if
        :: logger_gen == log_gen ->
            log[log_len] = next_id; log_len++;
            if :: log_time = log_time + 1 :: skip fi
        :: logger_gen == deleted_gen ->
            deleted[deleted_len] = next_id; deleted_len++;
            late[next_id] = 1;
            if :: deleted_time = deleted_time + 1 :: skip fi
        fi;
        next_id++;
        commit_directory() }
    :: atomic { logger_gen != 0 -> logger_gen = 0; if :: steps > 0 -> steps-- :: else fi }
    /* Another program rewrites the log in place between runs: the same
     * length, each line new text, the first and last lines' bytes as they
     * were (beyond what the samples can tell) and the middle ones not; the
     * time may stay as it was. It does so only where the note on disk says
     * the copy is whole: a piece of an unfinished copy of the old text can
     * no longer be shown to be a piece of this log, and stays; and a log
     * grown past the noted end is told from its old text by samples only. */
    :: atomic { steps > 0 && rewrites < REWRITES && logger_gen == 0 && !logger_waits &&
                backup_lock == 0 && log_gen != 0 && log_len >= 3 &&
                note_state == complete && !note_cleared && note_log_end == log_len ->
        steps--;
        rewrites++;
        at = 0;
        do
        :: at < log_len ->
            overwritten[log[at]] = 1;
            look[next_id] = (at == 0 || at == log_len - 1 -> look[log[at]] : 100 + next_id);
            log[at] = next_id;
            next_id++;
            at++
        :: else -> break
        od;
        at = 0;
        if :: log_time = log_time + 1 :: skip fi;
        commit_directory() }
    :: atomic { (steps == 0 || lines_written == LINES || rewrites > 0) &&
                logger_gen == 0 && !logger_waits -> break }
    od;
    logger_done = 1
}

init {
    byte id, count, at;
    bit in_log;
    atomic {
        run kesta_run(1, RUNS);
        run kesta_run(1, RUNS);
        run logger()
    }
    (runs_done == 2 && logger_done);
    run kesta_run(0, 1);
    (runs_done == 3);
    /* The last run found no fault and no logger: the log is gone, and each
     * line the logger wrote is in the backup exactly once, unless another
     * program's rewrite replaced it first; no torn piece is left. */
    assert(log_gen == 0);
    assert(!aside);
    id = 1;
    do
    :: id < next_id ->
        count = 0;
        at = 0;
        do
        :: at < backup_len -> if :: backup[at] == id -> count++ :: else fi; at++
        :: else -> break
        od;
        assert(count <= 1);
#ifdef STRICT_LATE
        assert(count == 1 || overwritten[id]);
#else
        assert(count == 1 || overwritten[id] || (late[id] && late_given_up));
#endif
        id++
    :: else -> break
    od;
    at = 0;
    do
#ifdef STRICT_LATE
    :: at < backup_len -> assert(backup[at] != 0); at++
#else
    :: at < backup_len -> assert(backup[at] != 0 || late_given_up); at++
#endif
    :: else -> break
    od
}
