// Locks of in-place operations: refused to another thread and to another process, nested within
// one thread, released with the last holder; and the temporary files of the output kit, made as
// new files and written only through themselves.
#include "foundation/in_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/xattr.h>

#include "foundation/output_file.h"
#include "foundation/platform.h"
#include "foundation/refusal.h"
#include "foundation/result_codes.h"
#include "support/test_support.h"

using testsupport::TempDir;

namespace {

std::string ReadText(const std::string& path)
{
    const std::vector<uint8_t> bytes = testsupport::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

TextView View(const std::string& s)
{
    return TextView{reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size())};
}

int AcquireOne(InPlaceLock* lock, const std::string& path)
{
    const char* p = path.c_str();
    return InPlaceLock_Acquire(lock, &p, 1);
}

int TryInOtherThread(const std::string& path)
{
    int r = DISK_OK;
    std::thread t([&]() {
        InPlaceLock lock;
        InPlaceLock_Init(&lock);
        r = AcquireOne(&lock, path);
        InPlaceLock_Release(&lock);
    });
    t.join();
    return r;
}

// Exit status 0 when another process is refused the lock.
int TryInOtherProcess(const std::string& path)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        InPlaceLock lock;
        InPlaceLock_Init(&lock);
        _exit(AcquireOne(&lock, path) == DISK_ERR_IN_USE ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InPlaceLockTest, HeldUntilTheLastHolderOfTheThreadLetsGo)
{
    TempDir dir;
    const std::string image = dir.file("img");
    const std::string link = dir.file("other-name");
    testsupport::WriteText(image, "x");
    ASSERT_EQ(0, ::link(image.c_str(), link.c_str()));

    InPlaceLock outer, inner;
    InPlaceLock_Init(&outer);
    InPlaceLock_Init(&inner);
    // Missing files are nothing to lock; the same file under two names counts once.
    const char* paths[] = {image.c_str(), link.c_str(), nullptr, "/no/such/file"};
    ASSERT_EQ(DISK_OK, InPlaceLock_Acquire(&outer, paths, 4));
    EXPECT_EQ(1u, outer.count);
    EXPECT_EQ(DISK_OK, AcquireOne(&inner, link));  // nested, same thread
    EXPECT_EQ(DISK_ERR_IN_USE, TryInOtherThread(image));
    EXPECT_EQ(0, TryInOtherProcess(image));
    EXPECT_FALSE(InPlace_IsLockedElsewhere(image.c_str()));  // this thread holds it

    InPlaceLock_Release(&inner);
    EXPECT_EQ(DISK_ERR_IN_USE, TryInOtherThread(image));
    InPlaceLock_Release(&outer);
    EXPECT_EQ(0u, outer.count);
    EXPECT_EQ(DISK_OK, TryInOtherThread(image));
    EXPECT_EQ(1, TryInOtherProcess(image));
}

TEST(InPlaceLockTest, ARefusalLeavesNothingLocked)
{
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    testsupport::WriteText(a, "a");
    testsupport::WriteText(b, "b");
    int r = DISK_OK;
    InPlaceLock held;
    InPlaceLock_Init(&held);
    ASSERT_EQ(DISK_OK, AcquireOne(&held, b));
    std::thread t([&]() {
        InPlaceLock lock;
        InPlaceLock_Init(&lock);
        const char* both[] = {a.c_str(), b.c_str()};
        r = InPlaceLock_Acquire(&lock, both, 2);
        EXPECT_EQ(0u, lock.count);
    });
    t.join();
    EXPECT_EQ(DISK_ERR_IN_USE, r);
    // "a" was let go with the refusal.
    EXPECT_EQ(0, TryInOtherProcess(b));
    EXPECT_EQ(1, TryInOtherProcess(a));
    InPlaceLock_Release(&held);
}

// The output kit makes the temporary file at once, locks it and the replaced file, and the
// writer's create of that name opens the very file it made: a file put under the name since (a
// symbolic link to another file, another file renamed there, a second name of another file) is
// refused by every create and open, never written, never renamed in, and outlives the operation.
TEST(InPlaceOutputTest, TheTemporaryFileIsWrittenOnlyThroughItself)
{
    struct Case {
        const char* name;
        int (*put)(const std::string& elsewhere, const std::string& temp);
        const char* underTheName;  // what reads under the temporary name afterwards
    } const cases[] = {
        {"symbolic link",
         [](const std::string& e, const std::string& t) { return symlink(e.c_str(), t.c_str()); },
         "someone else's"},
        {"another file",
         [](const std::string&, const std::string& t) {
             testsupport::WriteText(t + ".other", "another");
             return rename((t + ".other").c_str(), t.c_str());
         },
         "another"},
        {"hard link",
         [](const std::string& e, const std::string& t) { return link(e.c_str(), t.c_str()); },
         "someone else's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir.file("img");
        const std::string elsewhere = dir.file("elsewhere");
        testsupport::WriteText(image, "old");
        testsupport::WriteText(elsewhere, "someone else's");
        const std::string temp = image + "_TEMP";
        {
            InPlaceOpScope scope;
            OutputFile out;
            OutputFile_Init(&out);
            ASSERT_EQ(DISK_OK, OutputEntry_ChooseNames(scope.op, &out.entry, image.c_str(),
                                                       View("_TEMP"), View("_del"), nullptr, 0));
            struct stat st;
            ASSERT_EQ(0, lstat(temp.c_str(), &st));
            EXPECT_EQ(0, st.st_size);
            EXPECT_EQ(DISK_ERR_IN_USE, TryInOtherThread(image));
            EXPECT_EQ(DISK_ERR_IN_USE, TryInOtherThread(temp));

            // The name now holds something else: opening it for writing fails.
            ASSERT_EQ(0, rename(temp.c_str(), (temp + ".moved").c_str()));
            ASSERT_EQ(0, c.put(elsewhere, temp));
            FILE* f = nullptr;
            EXPECT_FALSE(File_Create(temp.c_str(), &f));
            EXPECT_EQ(-1, File_CreateWriteOnly(temp.c_str()));
            EXPECT_FALSE(File_CreatePreallocated(temp.c_str(), 4096, &f));
            EXPECT_FALSE(File_Open(temp.c_str(), false, &f));
            EXPECT_EQ(-1, File_OpenDiskDescriptor(temp.c_str(), false));
            out.armed = true;
            EXPECT_EQ(DISK_ERR_CREATE, OutputFile_Commit(&out, View("_del"), 0));
            EXPECT_EQ("old", ReadText(image));
            EXPECT_EQ("someone else's", ReadText(elsewhere));
            // What lies under the name is not this program's file: it stays, and so does the
            // moved file.
            EXPECT_EQ(0, lstat(temp.c_str(), &st));
            if (std::strcmp(c.name, "symbolic link") == 0) {
                EXPECT_TRUE(S_ISLNK(st.st_mode));
            }
            EXPECT_EQ(DISK_OK, OutputFile_Rollback(&out));
            EXPECT_EQ(DISK_OK, TryInOtherThread(image));
        }
        // Nor does the operation's end touch it.
        EXPECT_EQ(c.underTheName, ReadText(temp));
        EXPECT_EQ("someone else's", ReadText(elsewhere));
        EXPECT_EQ("old", ReadText(image));
        EXPECT_TRUE(Os_PathExists((temp + ".moved").c_str()));
    }

    // Unhindered, the writer's file is the one renamed in.
    TempDir dir;
    const std::string image = dir.file("img");
    const std::string temp = image + "_TEMP";
    testsupport::WriteText(image, "old");
    {
        InPlaceOpScope scope;
        OutputFile out;
        OutputFile_Init(&out);
        ASSERT_EQ(DISK_OK, OutputEntry_ChooseNames(scope.op, &out.entry, image.c_str(),
                                                   View("_TEMP"), View("_del"), nullptr, 0));
        FILE* f = nullptr;
        ASSERT_TRUE(File_Create(temp.c_str(), &f));
        ASSERT_TRUE(File_WriteAt(f, 0, 3, "new"));
        ASSERT_TRUE(File_Close(f));
        out.armed = true;
        EXPECT_EQ(DISK_OK, OutputFile_Commit(&out, View("_del"), OUTPUT_COMMIT_REMOVE_REPLACED));
        EXPECT_EQ("new", ReadText(image));
    }
    EXPECT_EQ(DISK_OK, TryInOtherThread(image));
}

// A commit killed between linking the image to its kept name and renaming the new file in
// leaves the image under both names: the next commit removes the second name and goes on.
TEST(InPlaceOutputTest, TheImageUnderItsOwnKeptNameIsNoBackup)
{
    for (uint32_t flags : {0u, static_cast<uint32_t>(OUTPUT_COMMIT_REMOVE_REPLACED)}) {
        SCOPED_TRACE(flags);
        TempDir dir;
        const std::string image = dir.file("img");
        testsupport::WriteText(image, "old");
        ASSERT_EQ(0, link(image.c_str(), (image + "_del").c_str()));
        EXPECT_TRUE(Output_IsInterruptedCommitTrace(image.c_str(), (image + "_del").c_str()));
        const char* files[] = {image.c_str()};
        InPlaceOpScope scope;
        OutputFile out;
        OutputFile_Init(&out);
        ASSERT_EQ(DISK_OK, OutputEntry_ChooseNames(scope.op, &out.entry, image.c_str(),
                                                   View("_TEMP"), View("_del"), files, 1));
        testsupport::WriteText(image + "_TEMP", "new");
        out.armed = true;
        EXPECT_EQ(DISK_OK, OutputFile_Commit(&out, View("_del"), flags));
        EXPECT_EQ("new", ReadText(image));
        if (flags == 0)
            EXPECT_EQ("old", ReadText(image + "_del"));
        else
            EXPECT_FALSE(Os_PathExists((image + "_del").c_str()));
    }
    // A separate file under the kept name is a backup all the same.
    TempDir dir;
    const std::string image = dir.file("img");
    testsupport::WriteText(image, "old");
    testsupport::WriteText(image + "_del", "old");
    EXPECT_FALSE(Output_IsInterruptedCommitTrace(image.c_str(), (image + "_del").c_str()));
}


size_t OpenDescriptors()
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

bool KeepsMarks(const std::string& dir)
{
    const std::string probe = dir + "/probe";
    testsupport::WriteText(probe, "p");
    const bool kept = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return kept;
}

// A lock record holds every file it is given, however many: each is refused to another thread
// and another process, and released with the record.
TEST(InPlaceLockTest, ARecordHoldsAnyNumberOfFiles)
{
    TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) {
        names.push_back(dir.file("f" + std::to_string(i)));
        testsupport::WriteText(names.back(), "x");
    }
    std::vector<const char*> paths;
    for (const std::string& n : names) paths.push_back(n.c_str());
    InPlaceLock lock;
    InPlaceLock_Init(&lock);
    ASSERT_EQ(DISK_OK, InPlaceLock_Acquire(&lock, paths.data(), static_cast<uint32_t>(paths.size())));
    EXPECT_EQ(150u, lock.count);
    for (int i : {0, 63, 64, 65, 149}) {
        EXPECT_EQ(DISK_ERR_IN_USE, TryInOtherThread(names[i])) << i;
        EXPECT_EQ(0, TryInOtherProcess(names[i])) << i;
    }
    InPlaceLock_Release(&lock);
    EXPECT_EQ(0u, lock.count);
    EXPECT_EQ(DISK_OK, TryInOtherThread(names[149]));
}

// The operation record locks the files it is given; its end, without a commit or rollback of its
// own (a caller's early return), takes away every temporary file it made that its name still
// holds, with the file's descriptor and locks; a file put under such a name since stays
// untouched; the locks of a file a commit took over last until the end.
TEST(InPlaceOperationTest, ItsEndLeavesNothingOfItsOwnBehind)
{
    enum Before { kNothing, kWritten, kOtherFile, kLink, kCommitted };
    struct Case {
        const char* name;
        Before before;
        const char* image;         // the image's content afterwards
        const char* underTheName;  // what reads under the temporary name afterwards (null: none)
    } const cases[] = {
        {"left as made", kNothing, "old", nullptr},
        {"written by the writer", kWritten, "old", nullptr},
        {"replaced by another file", kOtherFile, "old", "another"},
        {"replaced by a symbolic link", kLink, "old", "someone else's"},
        {"committed", kCommitted, "new", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir.file("img");
        const std::string temp = image + "_TEMP";
        const std::string elsewhere = dir.file("elsewhere");
        testsupport::WriteText(image, "old");
        testsupport::WriteText(elsewhere, "someone else's");
        const size_t descriptors = OpenDescriptors();
        {
            InPlaceOpScope outer;
            ASSERT_NE(nullptr, outer.op);
            ASSERT_EQ(DISK_OK, InPlaceOp_LockFile(outer.op, image.c_str(), nullptr));
            EXPECT_EQ(DISK_ERR_IN_USE, TryInOtherThread(image));
            // Temporary files made and never committed nor rolled back.
            OutputFile a, b;
            OutputFile_Init(&a);
            OutputFile_Init(&b);
            ASSERT_EQ(DISK_OK, OutputEntry_ChooseNames(outer.op, &a.entry, image.c_str(),
                                                       View("_TEMP"), View("_del"), nullptr, 0));
            ASSERT_EQ(DISK_OK,
                      OutputEntry_ChooseNames(outer.op, &b.entry, dir.file("member").c_str(),
                                              View("_TEMP"), View(""), nullptr, 0));
            EXPECT_TRUE(Os_PathExists(temp.c_str()));
            EXPECT_TRUE(InPlace_MadeFileAt(temp.c_str(), nullptr));
            EXPECT_GT(OpenDescriptors(), descriptors);
            FILE* f = nullptr;
            switch (c.before) {
            case kNothing:
                break;
            case kWritten:
            case kCommitted:
                ASSERT_TRUE(File_Create(temp.c_str(), &f));
                ASSERT_TRUE(File_WriteAt(f, 0, 3, "new"));
                ASSERT_TRUE(File_Close(f));
                if (c.before == kCommitted) {
                    a.armed = true;
                    ASSERT_EQ(DISK_OK,
                              OutputFile_Commit(&a, View("_del"), OUTPUT_COMMIT_REMOVE_REPLACED));
                    // The new image stays held until the operation ends.
                    EXPECT_EQ(DISK_ERR_IN_USE, TryInOtherThread(image));
                    EXPECT_EQ(0, TryInOtherProcess(image));
                }
                break;
            case kOtherFile:
                testsupport::WriteText(temp + ".other", "another");
                ASSERT_EQ(0, rename((temp + ".other").c_str(), temp.c_str()));
                break;
            case kLink:
                ASSERT_EQ(0, unlink(temp.c_str()));
                ASSERT_EQ(0, symlink(elsewhere.c_str(), temp.c_str()));
                break;
            }
        }
        EXPECT_EQ(c.underTheName != nullptr, Os_PathExists(temp.c_str()));
        if (c.underTheName != nullptr) {
            EXPECT_EQ(c.underTheName, ReadText(temp));
        }
        EXPECT_FALSE(InPlace_MadeFileAt(temp.c_str(), nullptr));
        EXPECT_FALSE(Os_PathExists(dir.file("member_TEMP").c_str()));
        EXPECT_EQ(c.image, ReadText(image));
        EXPECT_EQ("someone else's", ReadText(elsewhere));
        EXPECT_EQ(descriptors, OpenDescriptors());
        EXPECT_EQ(DISK_OK, TryInOtherThread(image));
        EXPECT_EQ(1, TryInOtherProcess(image));
    }
}

TEST(InPlaceOperationTest, AFileThatIsNotTheOneOpenedIsRefusedAsChanged)
{
    TempDir dir;
    const std::string image = dir.file("img");
    testsupport::WriteText(image, "old");
    struct stat st;
    ASSERT_EQ(0, stat(image.c_str(), &st));
    const InPlaceFileKey opened = {static_cast<uint64_t>(st.st_dev),
                                   static_cast<uint64_t>(st.st_ino)};
    {
        InPlaceOpScope scope;
        EXPECT_EQ(DISK_OK, InPlaceOp_LockFile(scope.op, image.c_str(), &opened));
    }
    // Another operation put a new file under the name meanwhile.
    testsupport::WriteText(image + ".new", "new");
    ASSERT_EQ(0, rename((image + ".new").c_str(), image.c_str()));
    InPlaceOpScope scope;
    Refusal_Clear();
    EXPECT_EQ(DISK_ERR_IN_USE, InPlaceOp_LockFile(scope.op, image.c_str(), &opened));
    EXPECT_TRUE(InPlace_ReasonIs(InPlace_InUseReason(), kInPlaceChangedReason));
    EXPECT_EQ(DISK_ERR_IN_USE, InPlaceOp_LockFile(scope.op, dir.file("gone").c_str(), &opened));
}

// An operation begun on one thread, run by a worker and finished by the first (a dialog and its
// progress worker): the image stays its own throughout, and nothing stays after its end.
TEST(InPlaceOperationTest, HandedToAWorkerAndBackItKeepsTheImage)
{
    TempDir dir;
    struct Run {
        std::string image;
        OutputFile out;
        int heldWhileAway = DISK_OK, heldAfterCommit = DISK_OK, commit = -1;
        bool ownAfterTakingBack = false, workerHeld = false;
    } run;
    run.image = dir.file("img");
    testsupport::WriteText(run.image, "old");
    OutputFile_Init(&run.out);
    InPlaceJob job = {
        run.image.c_str(),
        false,
        [](InPlaceOp* op, void* user, InPlaceProgressFn, void*) -> int {
            Run* r = static_cast<Run*>(user);
            r->workerHeld = InPlaceOp_Holds(op, r->image.c_str());
            if (OutputEntry_ChooseNames(op, &r->out.entry, r->image.c_str(), View("_TEMP"),
                                        View("_del"), nullptr, 0) != DISK_OK)
                return DISK_ERR_CREATE;
            testsupport::WriteText(r->image + "_TEMP", "new");
            r->out.armed = true;
            return DISK_OK;
        },
        nullptr,
        [](InPlaceOp* op, void* user, uint32_t) -> int {
            Run* r = static_cast<Run*>(user);
            // Back on this thread: still the operation's own.
            r->ownAfterTakingBack = InPlaceOp_Holds(op, r->image.c_str());
            r->commit = OutputFile_Commit(&r->out, View("_del"), OUTPUT_COMMIT_REMOVE_REPLACED);
            r->heldAfterCommit = TryInOtherThread(r->image);
            return r->commit;
        },
        nullptr,
        &run};
    InPlaceCaller caller = {
        [](int (*work)(void*, InPlaceProgressFn, void*), void* argument, void* user) -> int {
            int r = DISK_OK;
            std::thread worker([&]() { r = work(argument, nullptr, nullptr); });
            worker.join();
            // Held while the worker is gone and the first thread has not taken it back.
            static_cast<Run*>(user)->heldWhileAway = TryInOtherThread(static_cast<Run*>(user)->image);
            return r;
        },
        nullptr, &run};
    EXPECT_EQ(DISK_OK, InPlace_Run(&job, &caller));
    EXPECT_TRUE(run.workerHeld);
    EXPECT_EQ(DISK_ERR_IN_USE, run.heldWhileAway);
    EXPECT_TRUE(run.ownAfterTakingBack);
    EXPECT_EQ(DISK_OK, run.commit);
    EXPECT_EQ(DISK_ERR_IN_USE, run.heldAfterCommit);
    EXPECT_EQ("new", ReadText(run.image));
    EXPECT_EQ(DISK_OK, TryInOtherThread(run.image));
}

// One operation as the program runs it: a one-file rewrite of `image` whose work writes the new
// file through the operation, on the thread the caller's runner gives it.
struct RunProbe {
    std::string image;
    OutputFile out;
    int workResult = DISK_OK;
    bool workRan = false, committed = false, rolledBack = false;
    // Seen by the work: the image locked against other operations, the work's own thread.
    bool lockedDuringWork = false;
    std::thread::id workThread;
    bool askAnswer = true, replaceAnswer = false;
    std::vector<std::string> asked;
    uint32_t commitFlags = 0;
    bool onWorker = false;
};

int ProbeWork(InPlaceOp* op, void* user, InPlaceProgressFn, void*)
{
    RunProbe* p = static_cast<RunProbe*>(user);
    p->workRan = true;
    p->workThread = std::this_thread::get_id();
    p->lockedDuringWork = op != nullptr && InPlaceOp_Holds(op, p->image.c_str()) &&
                          TryInOtherThread(p->image) == DISK_ERR_IN_USE;
    if (OutputEntry_ChooseNames(op, &p->out.entry, p->image.c_str(), View("_TEMP"), View("_del"),
                                nullptr, 0) != DISK_OK)
        return DISK_ERR_CREATE;
    testsupport::WriteText(p->image + "_TEMP", "new");
    p->out.armed = true;
    if (p->workResult == DISK_OK) InPlace_SetNote(IN_PLACE_NOTE_BACKUP_LEFT);
    return p->workResult;
}

void ProbeReplaced(void* user, InPlacePathSink sink, void* sinkUser)
{
    sink(static_cast<RunProbe*>(user)->image.c_str(), sinkUser);
}

int ProbeCommit(InPlaceOp*, void* user, uint32_t flags)
{
    RunProbe* p = static_cast<RunProbe*>(user);
    p->committed = true;
    p->commitFlags = flags;
    return OutputFile_Commit(&p->out, View("_del"), OUTPUT_COMMIT_REMOVE_REPLACED);
}

void ProbeRollback(InPlaceOp*, void* user)
{
    RunProbe* p = static_cast<RunProbe*>(user);
    p->rolledBack = true;
    OutputFile_Rollback(&p->out);
}

int ProbeRun(int (*job)(void*, InPlaceProgressFn, void*), void* argument, void* user)
{
    if (!static_cast<RunProbe*>(user)->onWorker) return job(argument, nullptr, nullptr);
    int r = DISK_OK;
    std::thread worker([&]() { r = job(argument, nullptr, nullptr); });
    worker.join();
    return r;
}

bool ProbeAsk(const char* const* replaced, uint32_t count, bool* replace, void* user)
{
    RunProbe* p = static_cast<RunProbe*>(user);
    for (uint32_t i = 0; i < count; ++i) p->asked.push_back(replaced[i]);
    *replace = p->replaceAnswer;
    return p->askAnswer;
}

int RunProbeOperation(RunProbe* p, int* stage)
{
    OutputFile_Init(&p->out);
    InPlaceJob job = {p->image.c_str(), false, ProbeWork, ProbeReplaced, ProbeCommit,
                      ProbeRollback, p};
    InPlaceCaller caller = {ProbeRun, ProbeAsk, p};
    return InPlace_Run(&job, &caller, stage);
}

// Every path of an operation run through InPlace_Run, on the caller's thread and on a worker:
// the image is held from before the work to the end, the "_del" question comes between the work
// and the commit, and nothing of the operation stays afterwards, whatever ended it.
TEST(InPlaceRunTest, HoldsTheImageFromBeforeTheWorkToItsEndOnEveryPath)
{
    struct Case {
        const char* name;
        bool onWorker;
        int workResult;
        bool askAnswer, replaceAnswer;
        int result, stage;
        const char* content;  // the image's afterwards
    } const cases[] = {
        {"committed", false, DISK_OK, true, false, DISK_OK, IN_PLACE_STAGE_COMMIT, "new"},
        {"committed from a worker", true, DISK_OK, true, true, DISK_OK, IN_PLACE_STAGE_COMMIT,
         "new"},
        {"work failed", false, DISK_ERR_WRITE, true, false, DISK_ERR_WRITE, IN_PLACE_STAGE_WORK,
         "old"},
        {"work failed on a worker", true, DISK_ERR_WRITE, true, false, DISK_ERR_WRITE,
         IN_PLACE_STAGE_WORK, "old"},
        {"backup kept", true, DISK_OK, false, false, DISK_ERR_BACKUP_EXISTS, IN_PLACE_STAGE_ASK,
         "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RunProbe p;
        p.image = dir.file("img");
        testsupport::WriteText(p.image, "old");
        p.onWorker = c.onWorker;
        p.workResult = c.workResult;
        p.askAnswer = c.askAnswer;
        p.replaceAnswer = c.replaceAnswer;
        const size_t descriptors = OpenDescriptors();
        int stage = -1;
        InPlace_TakeNote();
        EXPECT_EQ(c.result, RunProbeOperation(&p, &stage));
        EXPECT_EQ(c.stage, stage);
        EXPECT_TRUE(p.workRan);
        EXPECT_TRUE(p.lockedDuringWork);
        EXPECT_EQ(c.onWorker, p.workThread != std::this_thread::get_id());
        // Asked only once the work succeeded, about the files the commit replaces.
        EXPECT_EQ(c.workResult == DISK_OK ? std::vector<std::string>{p.image}
                                          : std::vector<std::string>{},
                  p.asked);
        EXPECT_EQ(c.stage == IN_PLACE_STAGE_COMMIT, p.committed);
        EXPECT_EQ(c.stage != IN_PLACE_STAGE_COMMIT, p.rolledBack);
        if (p.committed) {
            EXPECT_EQ(c.replaceAnswer ? (uint32_t)OUTPUT_COMMIT_REPLACE_BACKUP : 0u, p.commitFlags);
        }
        // A note the work left on the worker is the caller's.
        EXPECT_EQ(c.result == DISK_OK ? IN_PLACE_NOTE_BACKUP_LEFT : IN_PLACE_NOTE_NONE,
                  c.result == DISK_OK ? InPlace_TakeNote() : IN_PLACE_NOTE_NONE);
        EXPECT_EQ(c.content, ReadText(p.image));
        EXPECT_FALSE(Os_PathExists((p.image + "_TEMP").c_str()));
        EXPECT_EQ(descriptors, OpenDescriptors());
        EXPECT_EQ(DISK_OK, TryInOtherThread(p.image));
    }
}

// An image that another operation holds is refused before the work reads it: nothing runs,
// nothing changes, and the reason names the file.
TEST(InPlaceRunTest, AHeldImageIsRefusedBeforeTheWorkRuns)
{
    TempDir dir;
    RunProbe p;
    p.image = dir.file("img");
    testsupport::WriteText(p.image, "old");
    for (bool onWorker : {false, true}) {
        p.onWorker = onWorker;
        p.workRan = false;
        InPlaceLock lock;
        InPlaceLock_Init(&lock);
        ASSERT_EQ(DISK_OK, AcquireOne(&lock, p.image));
        std::thread other([&]() {
            Refusal_Clear();
            int stage = -1;
            EXPECT_EQ(DISK_ERR_IN_USE, RunProbeOperation(&p, &stage));
            EXPECT_EQ(IN_PLACE_STAGE_START, stage);
            EXPECT_TRUE(InPlace_ReasonIs(InPlace_InUseReason(), kInPlaceHeldReason));
            const char* reason = InPlace_InUseReason();
            EXPECT_NE(nullptr, reason != nullptr ? std::strstr(reason, p.image.c_str()) : nullptr);
        });
        other.join();
        InPlaceLock_Release(&lock);
        EXPECT_FALSE(p.workRan);
        EXPECT_EQ("old", ReadText(p.image));
    }
    // Without an operation or its work nothing runs.
    EXPECT_EQ(DISK_ERR_ARG, InPlace_Run(nullptr, nullptr));
    InPlaceJob empty = {p.image.c_str(), false, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(DISK_ERR_ARG, InPlace_Run(&empty, nullptr));
}

// The files an in-place operation makes carry its mark until a commit takes them over; what a
// killed run left is removed when it is provably such a file (its name derived from a file of the
// image, the mark, no lock, no use by the image or its backup), and nothing else.
TEST(InPlaceOperationTest, OnlyProvableLeftoversAreCleared)
{
    TempDir dir;
    if (!KeepsMarks(dir.path())) GTEST_SKIP() << "no extended attributes here";
    const std::string image = dir.file("img.vmdk");
    const std::string member = dir.file("img-s001.vmdk");
    testsupport::WriteText(image, "descriptor");
    testsupport::WriteText(member, "member");
    // Files made by runs of the output kit: marked.
    std::vector<std::string> made;
    for (const char* name : {"img.vmdk", "img-s001~2.vmdk", "img-s001~3.vmdk"}) {
        InPlaceOpScope run;
        OutputFile out;
        OutputFile_Init(&out);
        ASSERT_EQ(DISK_OK, OutputEntry_ChooseNames(run.op, &out.entry, dir.file(name).c_str(),
                                                   View("_TEMP"), View(""), nullptr, 0));
        made.push_back(reinterpret_cast<const char*>(out.entry.tempPath.data));
        EXPECT_TRUE(InPlace_IsMarked(made.back().c_str()));
        if (made.size() == 2) {
            // A fresh member committed by a killed run (after its temporary name went).
            ASSERT_EQ(0, rename(made.back().c_str(), dir.file("img-s001~2.vmdk").c_str()));
            made.back() = dir.file("img-s001~2.vmdk");
        }
        // Forgotten as a killed run forgets it: descriptor and locks go, the file stays.
        Output_ReleaseCommittedTemp(reinterpret_cast<const char*>(out.entry.tempPath.data));
        if (made.size() != 2) {
            ASSERT_EQ(0, setxattr(made.back().c_str(), "user.vdx.inplace", "temporary", 9, 0));
        }
    }
    ASSERT_EQ(0, setxattr(made[1].c_str(), "user.vdx.inplace", "temporary", 9, 0));
    // Not provably leftovers: unmarked, locked elsewhere, kept by the backup, another name.
    testsupport::WriteText(dir.file("img.vmdk_TEMP5"), "user's");
    testsupport::WriteText(dir.file("img-s001~4.vmdk"), "locked");
    ASSERT_EQ(0, setxattr(dir.file("img-s001~4.vmdk").c_str(), "user.vdx.inplace", "temporary",
                          9, 0));
    testsupport::WriteText(dir.file("img-s001~5.vmdk"), "backup's");
    ASSERT_EQ(0, setxattr(dir.file("img-s001~5.vmdk").c_str(), "user.vdx.inplace", "temporary",
                          9, 0));
    testsupport::WriteText(dir.file("other.vmdk_TEMP"), "other");
    ASSERT_EQ(0,
              setxattr(dir.file("other.vmdk_TEMP").c_str(), "user.vdx.inplace", "temporary", 9, 0));
    InPlaceLock held;
    InPlaceLock_Init(&held);
    std::thread holder([&]() { AcquireOne(&held, dir.file("img-s001~4.vmdk")); });
    holder.join();

    InPlaceOpScope scope;
    const char* own[] = {image.c_str(), member.c_str()};
    const std::string backupMember = dir.file("img-s001~5.vmdk");
    const char* keep[] = {backupMember.c_str()};
    InPlaceOp_ClearLeftovers(scope.op, own, 2, keep, 1);
    for (const std::string& f : made) EXPECT_FALSE(Os_PathExists(f.c_str())) << f;
    for (const char* f : {"img.vmdk", "img-s001.vmdk", "img.vmdk_TEMP5", "img-s001~4.vmdk",
                          "img-s001~5.vmdk", "other.vmdk_TEMP"})
        EXPECT_TRUE(Os_PathExists(dir.file(f).c_str())) << f;
    InPlaceLock_Release(&held);
}

}  // namespace
