// The expand-capacity dialog.
#include "gui/utility/expand_capacity_dialog.h"

#include "gui/frame/app.h"
#include "gui/frame/messages.h"
#include "gui/frame/widgets.h"

ExpandCapacityBounds ExpandCapacity_Bounds(uint64_t current, uint64_t maximum)
{
    ExpandCapacityBounds b;
    // The largest whole number of each unit at or below the maximum: a maximum that is a whole
    // number of MiB or GiB is itself offered in that unit.
    b.maxSectors = maximum;
    b.maxMiB = maximum >> 11;
    b.maxGiB = maximum >> 21;
    // The smallest whole number of each unit above the current capacity. current + 1 cannot
    // wrap: the dialog is only asked for capacities below 2^63.
    b.minSectors = current + 1;
    b.minMiB = (current >> 11) + 1;
    b.minGiB = (current >> 21) + 1;
    return b;
}

bool ExpandCapacity_UnitPossible(const ExpandCapacityBounds& b, FXuint unitMode)
{
    if (unitMode == CExpandCapacityDialog::ID_MIB) return b.minMiB <= b.maxMiB;
    if (unitMode == CExpandCapacityDialog::ID_GIB) return b.minGiB <= b.maxGiB;
    return b.minSectors <= b.maxSectors;
}

FXDEFMAP(CExpandCapacityDialog)
CExpandCapacityDialogMap[] = {
    FXMAPFUNCS(SEL_COMMAND, CExpandCapacityDialog::ID_SECTORS, CExpandCapacityDialog::ID_GIB,
               CExpandCapacityDialog::onCmdMode),
    FXMAPFUNCS(SEL_UPDATE, CExpandCapacityDialog::ID_SECTORS, CExpandCapacityDialog::ID_GIB,
               CExpandCapacityDialog::onUpdMode),
    FXMAPFUNC(SEL_COMMAND, UI_ID_ACCEPT, CExpandCapacityDialog::onCmdAccept),
    FXMAPFUNC(SEL_COMMAND, UI_ID_CANCEL, CExpandCapacityDialog::onCmdCancel),
    FXMAPFUNC(SEL_CLOSE, 0, CExpandCapacityDialog::onCmdCancel),
};
FXIMPLEMENT(CExpandCapacityDialog, CNDialogBase, CExpandCapacityDialogMap,
            ARRAYNUMBER(CExpandCapacityDialogMap))

CExpandCapacityDialog::CExpandCapacityDialog()
    : capacity(0),
      maximum(0),
      sectorRadio(NULL),
      mibRadio(NULL),
      gibRadio(NULL),
      sectorField(NULL),
      mibField(NULL),
      gibField(NULL),
      valueMiB(0),
      valueGiB(0),
      maximumMiB(0),
      maximumGiB(0),
      minimumSectors(0),
      minimumMiB(0),
      minimumGiB(0),
      mode(ID_SECTORS)
{}

CExpandCapacityDialog::CExpandCapacityDialog(FXWindow* owner)
    : CNDialogBase(owner, MSG_EXPAND_TITLE, 21, 13, false),
      capacity(0),
      maximum(0),
      valueMiB(0),
      valueGiB(0),
      maximumMiB(0),
      maximumGiB(0),
      minimumSectors(0),
      minimumMiB(0),
      minimumGiB(0),
      mode(ID_SECTORS)
{
    FXPacker* frame = GetContentFrame();
    sectorRadio = Ui_CreateRadioButton(frame, -1, this, ID_SECTORS, 1, 1, 2, 2);
    sectorField = Ui_CreateNumberField(frame, 3, 1, 9, 2);
    Ui_CreateLabel(frame, MSG_EXPAND_SECTORS, 12, 1, 8, 2);
    mibRadio = Ui_CreateRadioButton(frame, -1, this, ID_MIB, 1, 4, 2, 2);
    mibField = Ui_CreateNumberField(frame, 3, 4, 9, 2);
    Ui_CreateLabel(frame, MSG_EXPAND_MIB, 12, 4, 8, 2);
    gibRadio = Ui_CreateRadioButton(frame, -1, this, ID_GIB, 1, 7, 2, 2);
    gibField = Ui_CreateNumberField(frame, 3, 7, 9, 2);
    Ui_CreateLabel(frame, MSG_EXPAND_GIB, 12, 7, 8, 2);
    Ui_CreateDefaultButton(frame, MSG_EXPAND_OK, this, UI_ID_ACCEPT, 4, 10, 7, 2);
    Ui_CreateButton(frame, MSG_EXPAND_CANCEL, this, UI_ID_CANCEL, 12, 10, 7, 2);
}

FXTextField* CExpandCapacityDialog::GetField(FXuint unitMode) const
{
    return unitMode == ID_MIB ? mibField : unitMode == ID_GIB ? gibField : sectorField;
}

FXRadioButton* CExpandCapacityDialog::GetRadio(FXuint unitMode) const
{
    return unitMode == ID_MIB ? mibRadio : unitMode == ID_GIB ? gibRadio : sectorRadio;
}

void CExpandCapacityDialog::EnableFields()
{
    const ExpandCapacityBounds b = ExpandCapacity_Bounds(capacity, maximum);
    for (FXuint id = ID_SECTORS; id <= ID_GIB; ++id) {
        if (id == mode)
            GetField(id)->enable();
        else
            GetField(id)->disable();
        // A unit in which no value lies above the present capacity and within the maximum is
        // not offered: it would only show a range whose ends cross.
        if (ExpandCapacity_UnitPossible(b, id))
            GetRadio(id)->enable();
        else
            GetRadio(id)->disable();
        GetRadio(id)->setCheck(id == mode);
    }
}

FXuint CExpandCapacityDialog::execute(FXuint placement)
{
    const ExpandCapacityBounds b = ExpandCapacity_Bounds(capacity, maximum);
    if (!ExpandCapacity_UnitPossible(b, ID_SECTORS)) {
        FXString largest;
        largest.format("%llu", (unsigned long long)maximum);
        COutputMessage::ShowMessage(getOwner(), MSG_CAPTION_DISK_IMAGE, MSG_EXPAND_ALREADY_MAXIMUM,
                                    UI_MSG_ERROR, &largest);
        return UI_RESULT_CANCEL;
    }
    maximumMiB = b.maxMiB;
    maximumGiB = b.maxGiB;
    minimumSectors = b.minSectors;
    minimumMiB = b.minMiB;
    minimumGiB = b.minGiB;
    valueMiB = capacity >> 11;
    valueGiB = capacity >> 21;
    Ui_SetFieldUInt64(sectorField, capacity);
    Ui_SetFieldUInt64(mibField, valueMiB);
    Ui_SetFieldUInt64(gibField, valueGiB);
    mode = ID_SECTORS;
    EnableFields();
    create();
    sectorField->setFocus();
    return FXDialogBox::execute(placement);
}

long CExpandCapacityDialog::onCmdMode(FXObject*, FXSelector sel, void*)
{
    if (!ExpandCapacity_UnitPossible(ExpandCapacity_Bounds(capacity, maximum), FXSELID(sel)))
        return 1;
    mode = FXSELID(sel);
    EnableFields();
    return 1;
}

long CExpandCapacityDialog::onUpdMode(FXObject* sender, FXSelector sel, void*)
{
    sender->handle(this, FXSEL(SEL_COMMAND, FXSELID(sel) == mode ? ID_CHECK : ID_UNCHECK), NULL);
    return 1;
}

long CExpandCapacityDialog::onCmdAccept(FXObject*, FXSelector, void*)
{
    uint64_t value = 0, chosen = 0;
    FXTextField* field = sectorField;
    uint64_t low = minimumSectors, high = maximum;
    if (mode == ID_MIB) {
        field = mibField;
        low = minimumMiB;
        high = maximumMiB;
    } else if (mode == ID_GIB) {
        field = gibField;
        low = minimumGiB;
        high = maximumGiB;
    }
    if (!Ui_GetFieldUInt64(field, &value, low, high)) {
        // A capacity the image cannot take, or that is not above its present one.
        COutputMessage::ShowMessageRange(this, MSG_FIELD_EXPAND_CAPACITY, low, high);
        return 1;
    }
    chosen = mode == ID_MIB ? value << 11 : mode == ID_GIB ? value << 21 : value;
    if (COutputMessage::ShowMessage(this, MSG_CAPTION_PROGRAM, MSG_EXPAND_QUESTION, UI_MSG_YESNO) !=
        0)
        return 1;
    capacity = chosen;
    getApp()->stopModal(this, UI_RESULT_ACCEPT);
    hide();
    return 1;
}

long CExpandCapacityDialog::onCmdCancel(FXObject*, FXSelector, void*)
{
    getApp()->stopModal(this, UI_RESULT_CANCEL);
    hide();
    return 1;
}
