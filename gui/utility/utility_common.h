// Pieces shared by the image utility dialogs: the result box, the choice of a child file, and
// the commit of a rewritten image with the question about an earlier "_del" backup.
#pragma once

#include <fx.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/in_place.h"
#include "foundation/io_failure.h"

struct SourceOpenRecord;

// A result that needs no box of its own: the user kept an earlier backup and has been told.
enum : int { UTILITY_RESULT_BACKUP_KEPT = 2 };

// Result box, caption 8: 0 success (371, or the note the operation left on this thread),
// 1 cancelled (373), DISK_ERR_IN_USE the image is in use (417), UTILITY_RESULT_BACKUP_KEPT none,
// anything else failure (372) with its reason under it: the refusal the operation recorded
// (Refusal_Get on the thread that ran it, taken after a Refusal_Clear before it), else the cause
// the failure record gives, if any. A failed read, write or creation shows its cause first.
void Utility_ShowResult(FXWindow* owner, int result, const IoFailure* failure = NULL,
                        const char* refusal = NULL);

// The box for an image that does not open (caption, message 56, kind), with the check that
// refused it under it when one was recorded on this thread since the last Refusal_Clear. An
// open that a parent failed names that parent instead (Utility_ShowParentFailure).
void Utility_ShowCannotOpen(FXWindow* owner, int caption, int kind);

// When the record says that an open failed because of a parent it reads, the box that names the
// parent and why (SourceRules_ParentFailure: missing, damaged with the check that refused it, or
// no disk image); true when it was shown, false (nothing shown) for a failure of the image's own.
bool Utility_ShowParentFailure(FXWindow* owner, int caption, int kind,
                               const SourceOpenRecord& record);

// Whether a path names a file that the image at imagePath reads below itself (its parent...).
typedef bool (*UtilityBelowImageFn)(const FXString& imagePath, const FXString& path);

// What may be done with a chosen child path: 0 go on, 1 the path is the image itself (same
// device and inode, also through another name), 2 an existing other file (ask first), 3 a file
// the image reads below itself (`below`, may be NULL).
int Utility_ClassifyChildPath(const FXString& imagePath, const FXString& childPath,
                              UtilityBelowImageFn below = NULL);

// Asks for a new child file (file dialog titled 287, 500 x 300, any name, the pattern list,
// the last directory). The image itself (412) and a file it reads below itself (432) are
// refused with a message; another existing file is replaced only when the user says yes
// (288). False when nothing is to be created.
bool Utility_ChooseChildPath(FXWindow* owner, int patternMessage, const FXString& imagePath,
                             FXString* childPath, UtilityBelowImageFn below = NULL);
// The checks of Utility_ChooseChildPath on a path already chosen.
bool Utility_ConfirmChildPath(FXWindow* owner, const FXString& imagePath,
                              const FXString& childPath, UtilityBelowImageFn below = NULL);

// The first of the paths whose backup name (path + "_del") exists, in *which.
bool Utility_ExistingBackup(const std::vector<std::string>& paths, std::string* which);
// Before a commit that keeps replaced files under "_del": false when an earlier backup exists
// and the user keeps it (nothing may be committed; the user is told that the image was not
// changed, to keep it); *replace tells the commit to replace it.
bool Utility_AskReplaceBackup(FXWindow* owner, const std::vector<std::string>& paths,
                              bool* replace);

// For an engine operation that replaces `path` through a rename, keeping the old file under
// "_del" only until the new one is in place: an earlier backup there is given up only when the
// user says so (it is removed before the operation). False when the user keeps it (and has
// been told) or when it cannot be removed (the failure is shown with its cause).
bool Utility_ReleaseBackupAsked(FXWindow* owner, const std::string& path);

// Runs an in-place operation of a dialog (InPlace_Run): the work on a worker behind a progress
// window over `owner` when `withProgress`, else at once; the "_del" question over `owner`
// (Utility_AskReplaceBackup). The result as Utility_ShowResult takes it (UTILITY_RESULT_BACKUP_KEPT
// when the user kept an earlier backup), with the failure record and the refusal of the step that
// ended it.
int Utility_RunInPlace(FXWindow* owner, const InPlaceJob& operation, bool withProgress,
                       IoFailure* failure, const char** refusal);
// Runs an engine operation that commits by itself (`call`, on this thread) as an in-place
// operation on the image at `path` (only read by it when `readOnly`): the image is locked before
// the call reads it again and released after it. The call's result, or the refusal of the lock
// (recorded on this thread).
int Utility_RunInPlaceCall(const std::string& path, bool readOnly,
                           const std::function<int(InPlaceOp*)>& call);
