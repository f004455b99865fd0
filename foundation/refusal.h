// Which check refused an image. Every check that finds an image's bytes wrong (a signature, a
// checksum, a size, a table entry out of range) answers DISK_ERR_FORMAT through Refusal_Record,
// which also keeps the check's reason for the calling thread: tests assert the check that fired,
// and the program shows the reason under its "damaged image" message.
//
// The reason is a constant text of a few words, in the form "<record>: <what is wrong>", for
// example "VHD footer: checksum does not match". The last refusal is kept: a check deep in a
// chain of parents records first and the callers above it only pass the code on, and a refusal
// that a caller recovers from (a second header tried after the first) is replaced by the next
// real one. Callers that pass DISK_ERR_FORMAT on do not record again. Each thread has its own
// record; a caller that reads it clears it before the operation.
//
// Beside the reason the record tells whether the failure is the image's own or that of a parent
// it opens (a child's parent, a qcow2 image's backing file): the open of a parent that fails
// names the parent's path with Refusal_RecordParent, so that the caller can say "the parent
// image X is missing" or "the parent image X is damaged" instead of blaming the image itself.
#pragma once

#include "foundation/result_codes.h"

// Records the reason (a string literal or other text that lives for the whole program) and
// returns DISK_ERR_FORMAT, so that a check reads `return Refusal_Record("...");`.
int Refusal_Record(const char* reason);
// The same for a check that answers another code (a file system's DISK_ERR_FS_CORRUPT): records
// the reason and returns `code`.
int Refusal_RecordAs(int code, const char* reason);
// Forgets the recorded reason and parent.
void Refusal_Clear();
// The reason of the last refusal since Refusal_Clear, or nullptr when there was none.
const char* Refusal_Get();

// Records that an image's open failed because the open of its parent at `path` answered `code`
// (DISK_ERR_OPEN: the parent's file cannot be opened; DISK_ERR_FORMAT: the parent is damaged and
// Refusal_Get keeps its reason). Returns `code`. In a chain the deepest parent that failed is
// the cause: once a parent is recorded, the levels above it do not replace it. A path longer
// than the record holds is cut.
int Refusal_RecordParent(const char* path, int code);
// The path of the parent whose failure failed the open, or nullptr when the failure was not a
// parent's (since Refusal_Clear).
const char* Refusal_ParentPath();
// The code the parent's open answered; 0 when no parent is recorded.
int Refusal_ParentResult();

// A copy of the whole record, for a caller that tries something else after a failure and must
// answer the first failure with its own record (probing of several formats). The copy owns its
// text: it is given back with Refusal_Restore or freed with Refusal_Discard.
struct RefusalSaved {
    const char* reason;
    int parentResult;
    char* parentPath;  // nullptr when no parent was recorded
};
// Copies the record into *saved (a parent path that cannot be copied for want of memory is lost).
void Refusal_Save(RefusalSaved* saved);
// Makes *saved the record and frees its copy.
void Refusal_Restore(RefusalSaved* saved);
// Frees the copy without restoring it.
void Refusal_Discard(RefusalSaved* saved);
