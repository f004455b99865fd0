// Locks and notes of the operations that change an image in place (compaction, expansion,
// relink, parameter and backing-name changes, children written over an existing file).
//
// Lock: every such operation holds an advisory lock (flock) on the image's files for its whole
// run, taken on descriptors of its own before anything is touched: exclusive on the files it
// writes or replaces, shared on the files it only reads (parents, a backing chain, a new parent
// it checks). A second in-place operation that would write a file another one uses, in this
// process or another one, is refused with DISK_ERR_IN_USE instead of writing beside the first;
// two operations that only read the same parent both go ahead. Within one holder the locks nest
// (an operation that locks the image and then chooses its temporary names, which lock the
// replaced file again, counts once). The holder of an operation's locks is the operation itself,
// whichever thread runs it; the holder of a lock record of its own (InPlaceLock_Init) is the
// thread that first locks a file with it.
//
// Other programs (qemu and the virtual machines it runs) lock images with open-file-description
// byte-range locks, which flock never sees: a shared lock on byte 100 + n for each permission n
// they hold (0 consistent read, 1 write, 2 write unchanged, 3 resize) and on byte 200 + n for each
// one they let nobody else have. Every file locked here is tested for such locks under its flock:
// a file the operation writes is refused when any of bytes 100-103 and 200-203 is locked by
// another program, a file it only reads when bytes 101 or 103 (write, resize) are. While the
// operation holds a file, it holds shared locks on bytes 201 and 203 of it ("shares neither write
// nor resize"): qemu cannot open the image for writing until the operation ends; plain readers
// stay allowed. On a file system without such locks the flock alone stays.
//
// Operation record (InPlaceOp, below): the program runs every in-place operation inside one,
// from before the operation reads the image to after its commit, through InPlace_Run. Every
// engine in-place operation takes the record as a parameter, locks every file of the image
// through it (formats/in_place_image.h) and makes its new files through it; without a record it
// refuses to run (DISK_ERR_ARG).
//
// Note: once the commit's rename is done an operation has succeeded; a later step that fails
// (removing the kept "_del" file, reopening the new image) is left as a note of the calling
// thread, read and cleared by InPlace_TakeNote after a success.
#pragma once

#include <cstdint>

// One locked file: device and inode.
struct InPlaceFileKey {
    uint64_t dev;
    uint64_t ino;
};

// The files a lock record holds, any number of them (the block grows as files are added).
struct InPlaceLock {
    uint32_t count;
    uint32_t capacity;
    InPlaceFileKey* files;  // owned (Mem_Alloc), `capacity` slots
    int64_t holder;         // whose holds they are (see above); 0 until the first file is locked
};

// Holds nothing; its holds will be the locking thread's.
void InPlaceLock_Init(InPlaceLock* lock);
struct InPlaceOp;
// Holds nothing; its holds will be the operation's (nested with the operation's own locks).
// NULL op: as InPlaceLock_Init.
void InPlaceLock_InitFor(InPlaceLock* lock, InPlaceOp* op);
// Locks every existing file among the paths (terminated UTF-8; null, empty and missing ones are
// skipped; a file named twice counts once), exclusively (files to be written or replaced) or
// shared (files only read). DISK_OK; DISK_ERR_IN_USE when one of them is held by another
// operation or open in another program (the reason, naming the file, is recorded; nothing stays
// locked then); DISK_ERR_NOMEM; DISK_ERR_OPEN when an existing file cannot be opened. Locks
// already held by the record are kept (a file held shared and now wanted exclusively is taken
// exclusively when nobody else holds it).
int InPlaceLock_Acquire(InPlaceLock* lock, const char* const* paths, uint32_t count);
int InPlaceLock_AcquireShared(InPlaceLock* lock, const char* const* paths, uint32_t count);
// Locks the file of an open descriptor (a new file just made by this operation).
int InPlaceLock_AcquireDescriptor(InPlaceLock* lock, int fd);
// Releases what the record holds and frees its block; the record holds nothing afterwards.
void InPlaceLock_Release(InPlaceLock* lock);
// Whether a lock on the file is held by another holder than the calling thread's own lock records
// (an operation, another thread, another process); false for a missing file.
bool InPlace_IsLockedElsewhere(const char* path);

// What other programs hold of a file, read from their byte-range locks (see above).
enum : int {
    IN_PLACE_OTHERS_NONE = 0,     // none, or the file system keeps no such locks
    IN_PLACE_OTHERS_READ = 1,     // open, without writing (or a lock byte this program cannot tell)
    IN_PLACE_OTHERS_WRITE = 2     // open for writing or resizing, or letting nobody else write
};
// Of the file at path (a missing file: none). Locks held by this process's lock records are not
// counted.
int InPlace_OtherPrograms(const char* path);

// ---- In-place operations -------------------------------------------------------------------------
// One record per in-place operation, from before it reads the image's structures to after its
// commit or rollback, made by the caller (InPlace_Run, or a test's InPlaceOpScope) and passed to
// every engine function that works on the image. It may move between threads (a worker runs
// the work, the caller's thread commits); it runs on one thread at a time.
//
// The operation holds:
// - a lock on every file of the image (descriptor, every member, the parents it reads; any
//   number of files), taken by InPlaceOp_LockFile, each checked under the lock to be the file
//   the open image reads from (an image changed by another operation since it was opened is
//   refused with DISK_ERR_IN_USE and the recorded reason kInPlaceChangedReason);
// - every temporary file and fresh-named member made through it (OutputEntry_ChooseNames, see
//   "Files an operation makes" below): each is marked as made by an in-place operation (an
//   extended attribute of the file) and owned by the operation until its commit or rollback
//   takes it over.
// Its end releases everything: every lock, every kept descriptor, and every temporary file that
// no commit or rollback took over is removed while its name still holds it (a failure, a cancel,
// a caller that forgot its rollback).
struct InPlaceOp;

// The reasons recorded (Refusal_RecordAs) with DISK_ERR_IN_USE; each recorded text is one of
// these followed by ": " and the path of the file concerned.
extern const char kInPlaceChangedReason[];  // the image changed since it was opened
extern const char kInPlaceHeldReason[];     // another operation holds a file of the image
extern const char kInPlaceOtherProgramReason[];  // another program has a file of the image open

// The reason recorded on this thread when it is one of the three above, else NULL.
const char* InPlace_InUseReason();
// Whether a reason is of the kind of one of the three texts above.
bool InPlace_ReasonIs(const char* reason, const char* kind);
// Records DISK_ERR_IN_USE with the reason `kind` (one of the three above) and the file's path;
// returns DISK_ERR_IN_USE.
int InPlace_RecordInUse(const char* kind, const char* path);

// Begins an operation of its own. NULL when out of memory.
InPlaceOp* InPlaceOp_Begin();
// Ends the operation, releasing everything it holds (see above). NULL: nothing.
void InPlaceOp_End(InPlaceOp* op);
// Locks the file at `path` for the operation (a missing file is refused: the image reads from
// it), exclusively or, for a file the operation only reads, shared. With `opened` (the device
// and inode of the descriptor through which the open image reads the file), the file now under
// the name must be that one: otherwise DISK_ERR_IN_USE with kInPlaceChangedReason recorded.
// DISK_ERR_IN_USE with kInPlaceHeldReason when another operation holds it, with
// kInPlaceOtherProgramReason when another program has it open; DISK_ERR_OPEN, DISK_ERR_NOMEM.
int InPlaceOp_LockFile(InPlaceOp* op, const char* path, const InPlaceFileKey* opened,
                       bool shared = false);
// Receives one path (terminated UTF-8) from a lister.
typedef void (*InPlacePathSink)(const char* path, void* sinkUser);
// Lists the files that the descriptor file at `path` names (a VMDK descriptor's extents, a
// bundle descriptor's data files), as full paths; nothing for a file that is no descriptor. The
// file's bytes are untrusted.
typedef void (*InPlaceNameLister)(const char* path, InPlacePathSink sink, void* sinkUser);
// Removes what killed runs of in-place operations left beside the image's files `ownFiles`
// (terminated UTF-8 paths, all locked by the operation, or names of files it is about to make):
// in the folders of those files, every regular file whose name is one of theirs with a temporary
// suffix ("_TEMP", "_temp", then digits), a fresh-member variant of one ("disk-s001~3.vmdk", also
// with a temporary suffix) or a kept name being copied ("disk.vhd_del_TEMP"), that is proven to be
// this program's (it carries the in-place mark, or a name record of the operation that made it
// lies beside it), that nobody holds locked and that is none of `ownFiles` nor of `keep` (the
// members of the image's backup). Never removed, whatever mark or record it carries: a file that
// a descriptor in the folder names (lister; the image's own, its backups "x.vmdk_del" and any
// other descriptor that is not itself such a leftover), compared by name and by device and
// inode, and anything reached through a symbolic link. A temporary name that is only a second
// link of a file in use (a killed commit's) loses that name. Name records whose file is gone or
// in use go. Files named by the image that still carry the mark (a commit killed before it
// cleared it) lose it. Leftover-like files that cannot be proven ours stay and are named by
// InPlace_UnprovenLeftovers. Best effort.
void InPlaceOp_ClearLeftovers(InPlaceOp* op, const char* const* ownFiles, uint32_t ownCount,
                              const char* const* keep, uint32_t keepCount,
                              InPlaceNameLister lister = nullptr);
// The leftover-like files the last InPlaceOp_ClearLeftovers of this thread left because they
// could not be proven this program's, one path per line ("" for none); cleared by
// InPlace_TakeNote.
const char* InPlace_UnprovenLeftovers();

// Name records. Where a folder keeps no extended attributes (exFAT, FAT, some network file
// systems), a file made by an in-place operation cannot carry the mark; its name is registered
// instead, before the file is made, by a small empty file beside it (".<name>.inplace"), removed
// again when the operation commits, removes or takes over the file. With `always` the record is
// made whatever the folder keeps (names whose file loses its mark while it is still unproven as
// the image's: fresh members between their placing and the switch). 0 or the errno of the
// failed creation; EEXIST counts as made.
int InPlace_RegisterName(const char* path, bool always);
// Removes the name record of `path`, if any.
void InPlace_UnregisterName(const char* path);
// Whether a name record of `path` lies beside it.
bool InPlace_IsRegistered(const char* path);
// Whether the folder holding `path` keeps the in-place mark (extended attributes).
bool InPlace_FolderKeepsMarks(const char* path);
// Removes the in-place mark from the file of a descriptor.
void InPlace_UnmarkDescriptor(int fd);
// Marks the file of a descriptor as made by an in-place operation (best effort).
void InPlace_MarkDescriptor(int fd);

// Whether the operation holds a lock on the file at `path` (links followed).
bool InPlaceOp_Holds(InPlaceOp* op, const char* path);

// ---- Files an operation makes -------------------------------------------------------------------
// A temporary file or fresh member made through an operation (OutputEntry_ChooseNames) is the
// operation's: it keeps, per file, the path, the descriptor from the creation, the file's device
// and inode, and its lock (the replaced file's and the file's own), until a commit or a rollback
// takes the file over (InPlace_EndMadeFile) or the operation ends. The live operations are the
// index through which the platform's create and open functions find such a file by its name
// (InPlace_MadeFileAt) and open that very file, never what a link or another file put under the
// name since leads to.

// Makes `path` as a new, empty file of the operation (O_CREAT|O_EXCL|O_NOFOLLOW: never through a
// link, never over another file; a name that a live operation's file had counts as taken) and
// keeps it with its descriptor (*fd, owned by the operation). 0, or the errno of the failed
// creation (EEXIST: the name is taken).
int InPlaceOp_MakeFile(InPlaceOp* op, const char* path, int* fd);
// Locks the operation's new file at `path` with `lock` (a record of the operation's:
// InPlaceLock_InitFor) and keeps what `lock` holds with the file (`lock` holds nothing
// afterwards); then marks the file as made by an in-place operation. DISK_OK, or the lock's refusal (`lock` is left as it
// was; the file stays the operation's).
int InPlaceOp_HoldMadeFile(InPlaceOp* op, const char* path, InPlaceLock* lock);
// Whether a live operation made the file under exactly this name (its device and inode in *key,
// when given).
bool InPlace_MadeFileAt(const char* path, InPlaceFileKey* key);
// The kept descriptor of the file made under that name (owned by its operation), or -1.
int InPlace_MadeDescriptor(const char* path);
// Whether the name holds the file made under it right now (lstat: a link there does not).
bool InPlace_MadeFileHolds(const char* path);
// Ends the record of the file made under that name. Committed (taken over by a commit, now under
// its final name or linked to its fresh name): its mark goes and its locks stay the operation's
// until the operation ends. Otherwise it is removed while its name still holds it (never someone
// else's file) and its locks are released. Its descriptor is closed either way. Answers whether a
// record was ended and, when not committed, the file removed.
bool InPlace_EndMadeFile(const char* path, bool committed);
// Whether the file at path carries the in-place mark (for tests).
bool InPlace_IsMarked(const char* path);

// Test hook: called on the operation's thread once every file of an image is locked and checked
// (before the operation reads the image's structures). NULL (the default) for none.
typedef void (*InPlaceLockedHook)(void* user);
void InPlace_SetLockedHook(InPlaceLockedHook hook, void* user);
// Calls the hook (the image lockers do).
void InPlace_ImageLocked();

// An operation owned by the scope that holds it (InPlaceOp_Begin, InPlaceOp_End at every return).
struct InPlaceOpScope {
    InPlaceOp* op;

    InPlaceOpScope() : op(InPlaceOp_Begin()) {}
    ~InPlaceOpScope() { InPlaceOp_End(op); }
    InPlaceOpScope(const InPlaceOpScope&) = delete;
    InPlaceOpScope& operator=(const InPlaceOpScope&) = delete;
};

// ---- Running an in-place operation ----------------------------------------------------------------
// Every in-place operation of the program runs through InPlace_Run, one sequence for all of them:
// the operation is begun and the image's file locked (by this program's other operations and by
// other programs) before anything opens it; the work runs (on a worker thread, when the caller
// runs it there) with the operation passed to it, opening the image under the lock and making its
// new files through the operation; then, on the caller's thread, the question about an earlier
// "_del" backup, the commit or the rollback; and the operation's end releases everything it holds,
// on every path.
typedef bool (*InPlaceProgressFn)(uint64_t done, uint64_t total, void* progressUser);

// What one in-place operation does (given by the page or dialog that starts it).
struct InPlaceJob {
    const char* path;  // the image the operation changes, or reads (readOnly), as the user named it
    bool readOnly;     // the image at `path` is only read (a child is written beside it)
    // Opens the image and writes the new files; DISK_OK leaves them for `commit`. Runs once, with
    // the operation, on the thread the caller's `run` gives it.
    int (*work)(InPlaceOp* op, void* user, InPlaceProgressFn progress, void* progressUser);
    // Lists the files the commit replaces, whose earlier "_del" backups the caller is asked
    // about; may be NULL.
    void (*replaced)(void* user, InPlacePathSink sink, void* sinkUser);
    // Puts the new files in place (commitFlags: OUTPUT_COMMIT_*); NULL when the work commits by
    // itself. A failed commit leaves the image as it was.
    int (*commit)(InPlaceOp* op, void* user, uint32_t commitFlags);
    // Removes what the work made (after a failed work or a kept backup); may be NULL.
    void (*rollback)(InPlaceOp* op, void* user);
    void* user;
};

// How the caller runs an operation.
struct InPlaceCaller {
    // Runs job(jobArgument, progress, progressUser) to its end, on this thread or on a worker, and
    // answers its result. NULL: the job runs at once on this thread without progress.
    int (*run)(int (*job)(void* jobArgument, InPlaceProgressFn progress, void* progressUser),
               void* jobArgument, void* callerUser);
    // The "_del" question, before every commit: given the files the commit replaces (the
    // operation's `replaced`, none without it), false when an earlier backup exists and the user
    // keeps it (nothing is committed); *replace tells the commit to replace it. NULL: earlier
    // backups are kept, never replaced.
    bool (*askBackup)(const char* const* replaced, uint32_t count, bool* replace, void* callerUser);
    void* user;
};

// Where InPlace_Run's result comes from.
enum : int {
    IN_PLACE_STAGE_START = 0,   // the operation could not begin or lock the image
    IN_PLACE_STAGE_WORK = 1,    // the work (its failure record is the worker's)
    IN_PLACE_STAGE_ASK = 2,     // the user kept an earlier backup: DISK_ERR_BACKUP_EXISTS
    IN_PLACE_STAGE_COMMIT = 3   // the commit (its failure record is the caller's thread's)
};

// Runs the operation (see above). DISK_OK; the work's or the commit's result; DISK_ERR_BACKUP_EXISTS
// when the user kept an earlier backup; DISK_ERR_IN_USE (reason recorded) when the image is held;
// DISK_ERR_ARG without an operation or its work. The notes of a success (InPlace_TakeNote,
// InPlace_UnprovenLeftovers) are the caller's thread's afterwards, wherever they were left.
int InPlace_Run(const InPlaceJob* operation, const InPlaceCaller* caller,
                int* stage = nullptr);

// Runs an operation that commits by itself (`call`, at once on this thread: a child written
// beside the image, a relink, a backing-name or parameter change) through InPlace_Run, on the
// image at `path` (only read by the call when `readOnly`). The call's result, or the refusal of
// the image's lock.
int InPlace_RunCall(const char* path, bool readOnly, int (*call)(InPlaceOp* op, void* callUser),
                    void* callUser);

// Notes beside a success.
enum : int {
    IN_PLACE_NOTE_NONE = 0,
    IN_PLACE_NOTE_BACKUP_LEFT = 1,   // the replaced file could not be removed from its "_del" name
    IN_PLACE_NOTE_REOPEN_FAILED = 2, // the new image is in place but could not be opened again
    IN_PLACE_NOTE_LEFTOVERS_KEPT = 3 // files that look like a killed run's were left: they could
                                     // not be proven this program's (InPlace_UnprovenLeftovers)
};
void InPlace_SetNote(int note);
// The note left by the last operation of this thread (IN_PLACE_NOTE_NONE for none); clears it.
int InPlace_TakeNote();
