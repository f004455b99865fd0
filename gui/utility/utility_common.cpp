// Pieces shared by the image utility dialogs.
#include "gui/utility/utility_common.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/disk.h"
#include "foundation/in_place.h"
#include "foundation/in_place_files.h"
#include "foundation/output_file.h"
#include "foundation/path.h"
#include "foundation/refusal.h"
#include "gui/frame/app.h"
#include "gui/frame/dialogs.h"
#include "gui/frame/messages.h"
#include "gui/frame/progress_dialogs.h"
#include "gui/frame/run_cause.h"
#include "gui/frame/sector_size.h"
#include "gui/pages/source_rules.h"

void Utility_ShowResult(FXWindow* owner, int result, const IoFailure* failure, const char* refusal)
{
    // A success may carry a note of the operation just run on this thread.
    const FXString leftovers = InPlace_UnprovenLeftovers();
    const int note = result == 0 ? RunCause_NoteMessage(InPlace_TakeNote()) : -1;
    if (note == MSG_NOTE_LEFTOVERS_KEPT) {
        COutputMessage::ShowMessage(owner, MSG_CAPTION_PROGRAM, note, UI_MSG_INFO, &leftovers);
    } else if (note >= 0) {
        COutputMessage::ShowMessage(owner, MSG_CAPTION_PROGRAM, note, UI_MSG_INFO);
    } else if (result == 0) {
        COutputMessage::ShowMessage(owner, MSG_CAPTION_PROGRAM, MSG_RESULT_SUCCESS, UI_MSG_INFO);
    } else if (result == DISK_ERR_IN_USE) {
        // Why it is in use: another operation holds it, or changed it since it was opened.
        const char* reason = InPlace_InUseReason();
        if (reason != NULL)
            COutputMessage::ShowMessageDetail(owner, MSG_CAPTION_PROGRAM, MSG_CAUSE_IN_USE,
                                              UI_MSG_ERROR, reason);
        else
            COutputMessage::ShowMessage(owner, MSG_CAPTION_PROGRAM, MSG_CAUSE_IN_USE,
                                        UI_MSG_ERROR);
    } else if (result == 1) {
        COutputMessage::ShowMessage(owner, MSG_CAPTION_PROGRAM, MSG_RESULT_CANCELLED, UI_MSG_INFO);
    } else if (result != UTILITY_RESULT_BACKUP_KEPT) {
        FXString cause = failure ? RunCause_Text(RunCause_OfIoFailure(*failure, UI_SECTOR_BYTES))
                                 : FXString::null;
        const bool transfer =
            result == DISK_ERR_READ || result == DISK_ERR_WRITE || result == DISK_ERR_CREATE;
        if (refusal != NULL && (cause.empty() || !transfer))
            cause = Ui_ReplaceFirstPlaceholder(Ui_MessageText(MSG_SOURCE_REFUSAL_DETAIL),
                                               FXString(refusal));
        if (cause.empty())
            COutputMessage::ShowMessage(owner, MSG_CAPTION_PROGRAM, MSG_RESULT_FAILED,
                                        UI_MSG_ERROR);
        else
            COutputMessage::ShowMessageDetail(owner, MSG_CAPTION_PROGRAM, MSG_RESULT_FAILED,
                                              UI_MSG_ERROR, cause);
    }
}

bool Utility_ShowParentFailure(FXWindow* owner, int caption, int kind,
                               const SourceOpenRecord& record)
{
    int message = 0;
    FXString parent, detail;
    if (!SourceRules_ParentFailure(record, &message, &parent, &detail)) return false;
    if (detail.empty())
        COutputMessage::ShowMessage(owner, caption, message, kind, &parent);
    else
        COutputMessage::ShowMessageDetail(owner, caption, message, kind, detail, &parent);
    return true;
}

void Utility_ShowCannotOpen(FXWindow* owner, int caption, int kind)
{
    SourceOpenRecord record;
    SourceRules_TakeRecord(&record);
    if (Utility_ShowParentFailure(owner, caption, kind, record)) return;
    const char* refusal = record.reason;
    if (refusal == NULL)
        COutputMessage::ShowMessage(owner, caption, MSG_RAW_CANNOT_OPEN, kind);
    else
        COutputMessage::ShowMessageDetail(
            owner, caption, MSG_RAW_CANNOT_OPEN, kind,
            Ui_ReplaceFirstPlaceholder(Ui_MessageText(MSG_SOURCE_REFUSAL_DETAIL),
                                       FXString(refusal)));
}

int Utility_ClassifyChildPath(const FXString& imagePath, const FXString& childPath,
                              UtilityBelowImageFn below)
{
    struct stat child;
    if (stat(childPath.text(), &child) != 0) return 0;
    struct stat image;
    if (stat(imagePath.text(), &image) == 0 && image.st_dev == child.st_dev &&
        image.st_ino == child.st_ino)
        return 1;
    if (below != NULL && below(imagePath, childPath)) return 3;
    return 2;
}

bool Utility_ConfirmChildPath(FXWindow* owner, const FXString& imagePath, const FXString& childPath,
                              UtilityBelowImageFn below)
{
    switch (Utility_ClassifyChildPath(imagePath, childPath, below)) {
    case 1:
        COutputMessage::ShowMessage(owner, MSG_CAPTION_DISK_IMAGE, MSG_UTILITY_CHILD_IS_IMAGE,
                                    UI_MSG_ERROR);
        return false;
    case 3:
        COutputMessage::ShowMessage(owner, MSG_CAPTION_DISK_IMAGE, MSG_UTILITY_CHILD_IS_BACKING,
                                    UI_MSG_ERROR);
        return false;
    case 2:
        return COutputMessage::ShowMessage(owner, MSG_CAPTION_PROGRAM,
                                           MSG_DEST_PATH_REPLACE_QUESTION, UI_MSG_YESNO) == 0;
    default:
        return true;
    }
}

bool Utility_ChooseChildPath(FXWindow* owner, int patternMessage, const FXString& imagePath,
                             FXString* childPath, UtilityBelowImageFn below)
{
    FXFileDialog dialog(owner, Ui_MessageText(MSG_DEST_PATH_CHOOSE_FILE), 0, 0, 0, 500, 300);
    dialog.setSelectMode(SELECTFILE_ANY);
    dialog.setPatternList(Ui_MessageText(patternMessage));
    if (!Ui_LastDirectory().empty()) dialog.setDirectory(Ui_LastDirectory());
    if (!dialog.execute(PLACEMENT_OWNER)) return false;
    Ui_LastDirectory() = dialog.getDirectory();
    const FXString chosen = dialog.getFilename();
    if (chosen.empty()) return false;
    if (!Utility_ConfirmChildPath(owner, imagePath, chosen, below)) return false;
    *childPath = chosen;
    return true;
}

bool Utility_ExistingBackup(const std::vector<std::string>& paths, std::string* which)
{
    const TextView suffix = Path_DeleteSuffix(TEXT_ENC_UTF8);
    for (const std::string& name : paths) {
        // A link to the image leads to the file whose backup the operation keeps beside it.
        char real[OUTPUT_PATH_CAPACITY];
        const std::string path = InPlace_RealFile(name.c_str(), real, sizeof real) ? real : name;
        const std::string backup = path + std::string((const char*)suffix.data, suffix.length);
        struct stat st;
        // The image itself under the backup name is an interrupted commit's trace, not a backup.
        if (lstat(backup.c_str(), &st) == 0 &&
            !Output_IsInterruptedCommitTrace(path.c_str(), backup.c_str())) {
            if (which) *which = backup;
            return true;
        }
    }
    return false;
}

bool Utility_AskReplaceBackup(FXWindow* owner, const std::vector<std::string>& paths, bool* replace)
{
    *replace = false;
    std::string backup;
    if (!Utility_ExistingBackup(paths, &backup)) return true;
    const FXString name(backup.c_str());
    if (COutputMessage::ShowMessage(owner, MSG_APP_NAME, MSG_TRIM_REPLACE_BACKUP, UI_MSG_YESNO,
                                    &name) != 0) {
        COutputMessage::ShowMessage(owner, MSG_CAPTION_PROGRAM, MSG_UTILITY_BACKUP_KEPT,
                                    UI_MSG_INFO, &name);
        return false;
    }
    *replace = true;
    return true;
}

bool Utility_ReleaseBackupAsked(FXWindow* owner, const std::string& path)
{
    bool replace = false;
    if (!Utility_AskReplaceBackup(owner, std::vector<std::string>{path}, &replace)) return false;
    if (!replace) return true;
    const TextView suffix = Path_DeleteSuffix(TEXT_ENC_UTF8);
    const std::string backup = path + std::string((const char*)suffix.data, suffix.length);
    if (unlink(backup.c_str()) == 0) return true;
    IoFailure failure = {IO_FAILURE_WRITE, errno, 0, 0};
    Utility_ShowResult(owner, DISK_ERR_CREATE, &failure);
    return false;
}

namespace {

struct DialogCaller {
    FXWindow* owner;
    bool withProgress;
    IoFailure failure;     // the worker's, when the work ran there
    const char* refusal;   // the worker's
    bool ranOnWorker;
};

int RunDialogJob(int (*job)(void*, InPlaceProgressFn, void*), void* jobArgument, void* user)
{
    DialogCaller* caller = (DialogCaller*)user;
    if (!caller->withProgress) return job(jobArgument, NULL, NULL);
    Refusal_Clear();  // a refusal of the worker is its own, not this thread's
    CProgressDialog progress(caller->owner, job, jobArgument);
    progress.execute(PLACEMENT_OWNER);
    caller->failure = progress.failure;
    caller->refusal = progress.refusal;
    caller->ranOnWorker = true;
    return progress.result;
}

bool AskDialogBackup(const char* const* replaced, uint32_t count, bool* replace, void* user)
{
    DialogCaller* caller = (DialogCaller*)user;
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < count; ++i) paths.push_back(replaced[i]);
    return Utility_AskReplaceBackup(caller->owner, paths, replace);
}

}  // namespace

int Utility_RunInPlace(FXWindow* owner, const InPlaceJob& operation, bool withProgress,
                       IoFailure* failure, const char** refusal)
{
    DialogCaller state;
    state.owner = owner;
    state.withProgress = withProgress;
    state.failure = IoFailure();
    state.refusal = NULL;
    state.ranOnWorker = false;
    InPlaceCaller caller;
    caller.run = RunDialogJob;
    caller.askBackup = AskDialogBackup;
    caller.user = &state;
    Refusal_Clear();
    IoFailure_Clear();
    int stage = IN_PLACE_STAGE_START;
    int r = InPlace_Run(&operation, &caller, &stage);
    if (stage == IN_PLACE_STAGE_WORK && state.ranOnWorker) {
        *failure = state.failure;
        *refusal = state.refusal;
    } else {
        *failure = IoFailure_Get();
        *refusal = stage == IN_PLACE_STAGE_COMMIT ? NULL : Refusal_Get();
    }
    if (stage == IN_PLACE_STAGE_ASK) r = UTILITY_RESULT_BACKUP_KEPT;
    return r;
}

namespace {

int RunCall(InPlaceOp* op, void* user)
{
    return (*(const std::function<int(InPlaceOp*)>*)user)(op);
}

}  // namespace

int Utility_RunInPlaceCall(const std::string& path, bool readOnly,
                           const std::function<int(InPlaceOp*)>& call)
{
    return InPlace_RunCall(path.c_str(), readOnly, RunCall, (void*)&call);
}
