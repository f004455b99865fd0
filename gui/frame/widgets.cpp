// Widget makers, number fields, FXString conversions and the progress throttle.
#include "gui/frame/widgets.h"

#include <fxkeys.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

#include <vector>

#include "foundation/encoding.h"
#include "foundation/platform.h"
#include "gui/frame/app.h"

namespace {

const FXuint kLabelOptions = LAYOUT_EXPLICIT | ICON_BEFORE_TEXT;
const FXuint kFieldOptions = LAYOUT_EXPLICIT | FRAME_SUNKEN | FRAME_THICK;
const FXuint kButtonOptions = LAYOUT_EXPLICIT | FRAME_RAISED | FRAME_THICK | ICON_AFTER_TEXT;
const FXuint kInnerButtonOptions = ICON_BEFORE_TEXT | LAYOUT_CENTER_Y;

static_assert(kLabelOptions == 1049404u, "label options");
static_assert(kFieldOptions == 21308u, "text field options");
static_assert((kFieldOptions | TEXTFIELD_INTEGER) == 1069884u, "number field options");
static_assert((kFieldOptions | TEXTFIELD_PASSWD) == 545596u, "password field options");
static_assert(kButtonOptions == 549692u, "button options");
static_assert((kButtonOptions | BUTTON_DEFAULT | BUTTON_INITIAL) == 201876284u,
              "default button options");
static_assert(kInnerButtonOptions == 1048608u, "radio and check options");
static_assert((LAYOUT_EXPLICIT | SEPARATOR_GROOVE) == 33596u, "separator options");

FXString Caption(int message) { return message < 0 ? FXString() : Ui_MessageText(message); }

// A packer of exactly the given place, holding one radio or check button.
FXPacker* ButtonFrame(FXComposite* parent, FXint x, FXint y, FXint w, FXint h)
{
    return new FXPacker(parent, LAYOUT_EXPLICIT, Ui_ScaleX(x), Ui_ScaleY(y), Ui_ScaleX(w),
                        Ui_ScaleY(h), 0, 0, 0, 0, 0, 0);
}

// Reads the unsigned decimal at the start of `text`; saturates at `limit + 1` (or at the
// largest 64-bit value) on overflow. False when the text does not start with a digit.
bool ParseDigits(const FXString& text, uint64_t* value, bool* overflow)
{
    *value = 0;
    *overflow = false;
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    uint64_t v = 0;
    for (FXint i = 0; i < text.length() && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t digit = (uint64_t)(text[i] - '0');
        if (v > (UINT64_MAX - digit) / 10) {
            *overflow = true;
            v = UINT64_MAX;
            break;
        }
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

void FocusAndSelect(FXTextField* field)
{
    field->setFocus();
    field->selectAll();
}

}  // namespace

// ---- Widget makers ----------------------------------------------------------------------------

FXLabel* Ui_CreateLabelText(FXComposite* parent, const FXString& text, FXuint justify, FXint x,
                            FXint y, FXint w, FXint h)
{
    return new FXLabel(parent, text, NULL, kLabelOptions | justify, Ui_ScaleX(x), Ui_ScaleY(y),
                       Ui_ScaleX(w), Ui_ScaleY(h), 2, 2, 2, 2);
}

FXLabel* Ui_CreateLeftLabelText(FXComposite* parent, const FXString& text, FXint x, FXint y,
                                FXint w, FXint h)
{
    return Ui_CreateLabelText(parent, text, JUSTIFY_LEFT, x, y, w, h);
}

FXLabel* Ui_CreateLabel(FXComposite* parent, int message, FXint x, FXint y, FXint w, FXint h)
{
    return Ui_CreateLabelText(parent, Caption(message), JUSTIFY_LEFT, x, y, w, h);
}

FXLabel* Ui_CreateTopLabel(FXComposite* parent, int message, FXint x, FXint y, FXint w, FXint h)
{
    return Ui_CreateLabelText(parent, Caption(message), JUSTIFY_LEFT | JUSTIFY_TOP, x, y, w, h);
}

FXTextField* Ui_CreateTextField(FXComposite* parent, FXint x, FXint y, FXint w, FXint h)
{
    return new FXTextField(parent, 0, NULL, 0, kFieldOptions, Ui_ScaleX(x), Ui_ScaleY(y),
                           Ui_ScaleX(w), Ui_ScaleY(h), 2, 2, 2, 2);
}

FXTextField* Ui_CreateNumberField(FXComposite* parent, FXint x, FXint y, FXint w, FXint h)
{
    return new FXTextField(parent, 0, NULL, 0, kFieldOptions | TEXTFIELD_INTEGER, Ui_ScaleX(x),
                           Ui_ScaleY(y), Ui_ScaleX(w), Ui_ScaleY(h), 2, 2, 2, 2);
}

FXTextField* Ui_CreatePasswordField(FXComposite* parent, FXint x, FXint y, FXint w, FXint h)
{
    return new FXTextField(parent, 0, NULL, 0, kFieldOptions | TEXTFIELD_PASSWD, Ui_ScaleX(x),
                           Ui_ScaleY(y), Ui_ScaleX(w), Ui_ScaleY(h), 2, 2, 2, 2);
}

FXButton* Ui_CreateButtonText(FXComposite* parent, const FXString& text, FXObject* target,
                              FXSelector selector, FXint x, FXint y, FXint w, FXint h)
{
    return new FXButton(parent, text, NULL, target, selector, kButtonOptions, Ui_ScaleX(x),
                        Ui_ScaleY(y), Ui_ScaleX(w), Ui_ScaleY(h), 2, 2, 2, 2);
}

FXButton* Ui_CreateButton(FXComposite* parent, int message, FXObject* target, FXSelector selector,
                          FXint x, FXint y, FXint w, FXint h)
{
    return Ui_CreateButtonText(parent, Ui_MessageText(message), target, selector, x, y, w, h);
}

FXButton* Ui_CreateDefaultButtonText(FXComposite* parent, const FXString& text, FXObject* target,
                                     FXSelector selector, FXint x, FXint y, FXint w, FXint h)
{
    return new FXButton(parent, text, NULL, target, selector,
                        kButtonOptions | BUTTON_DEFAULT | BUTTON_INITIAL, Ui_ScaleX(x),
                        Ui_ScaleY(y), Ui_ScaleX(w), Ui_ScaleY(h), 2, 2, 2, 2);
}

FXButton* Ui_CreateDefaultButton(FXComposite* parent, int message, FXObject* target,
                                 FXSelector selector, FXint x, FXint y, FXint w, FXint h)
{
    return Ui_CreateDefaultButtonText(parent, Ui_MessageText(message), target, selector, x, y, w,
                                      h);
}

FXRadioButton* Ui_CreateRadioButtonText(FXComposite* parent, const FXString& text, FXObject* target,
                                        FXSelector selector, FXint x, FXint y, FXint w, FXint h)
{
    FXPacker* frame = ButtonFrame(parent, x, y, w, h);
    return new FXRadioButton(frame, text, target, selector, kInnerButtonOptions, 0, 0, 0, 0, 2, 2,
                             2, 2);
}

FXRadioButton* Ui_CreateRadioButton(FXComposite* parent, int message, FXObject* target,
                                    FXSelector selector, FXint x, FXint y, FXint w, FXint h)
{
    return Ui_CreateRadioButtonText(parent, Caption(message), target, selector, x, y, w, h);
}

FXCheckButton* Ui_CreateCheckButtonText(FXComposite* parent, const FXString& text, FXObject* target,
                                        FXSelector selector, FXint x, FXint y, FXint w, FXint h)
{
    FXPacker* frame = ButtonFrame(parent, x, y, w, h);
    return new FXCheckButton(frame, text, target, selector, kInnerButtonOptions, 0, 0, 0, 0, 2, 2,
                             2, 2);
}

FXCheckButton* Ui_CreateCheckButton(FXComposite* parent, int message, FXObject* target,
                                    FXSelector selector, FXint x, FXint y, FXint w, FXint h)
{
    return Ui_CreateCheckButtonText(parent, Ui_MessageText(message), target, selector, x, y, w, h);
}

FXListBox* Ui_CreateListBox(FXComposite* parent, FXObject* target, FXSelector selector, FXint x,
                            FXint y, FXint w, FXint h)
{
    return new FXListBox(parent, target, selector, kFieldOptions, Ui_ScaleX(x), Ui_ScaleY(y),
                         Ui_ScaleX(w), Ui_ScaleY(h), 2, 2, 2, 2);
}

FXProgressBar* Ui_CreateProgressBar(FXComposite* parent, FXObject* target, FXSelector selector,
                                    FXint x, FXint y, FXint w, FXint h)
{
    return new FXProgressBar(parent, target, selector, kFieldOptions, Ui_ScaleX(x), Ui_ScaleY(y),
                             Ui_ScaleX(w), Ui_ScaleY(h), 2, 2, 2, 2);
}

FXHorizontalSeparator* Ui_CreateSeparator(FXComposite* parent, FXint x, FXint y, FXint w)
{
    return new FXHorizontalSeparator(parent, LAYOUT_EXPLICIT | SEPARATOR_GROOVE, x, y, w, 2, 1, 1,
                                     0, 0);
}

bool Ui_EscapeClosesOpenPopup(FXApp* app, void* keyEvent)
{
    const FXEvent* event = static_cast<const FXEvent*>(keyEvent);
    if (!app || !event || (event->code != KEY_Escape && event->code != KEY_Cancel)) return false;
    FXPopup* popup = app->getPopupWindow();
    if (!popup || !popup->shown()) return false;
    // The popup's own unpost also releases the button that posted it.
    popup->handle(popup, FXSEL(SEL_COMMAND, FXWindow::ID_UNPOST), NULL);
    return true;
}

// ---- Texts that fit their place ----------------------------------------------------------------

namespace {

const char kShortened[] = "...";

// The byte offsets where the characters of `text` start, and its length at the end.
std::vector<FXint> CharStarts(const FXString& text)
{
    std::vector<FXint> starts;
    for (FXint i = 0; i < text.length(); i = text.inc(i)) starts.push_back(i);
    starts.push_back(text.length());
    return starts;
}

// The number of whole characters of `line` (from its start) that fit `width`, at least one.
size_t FittingChars(const FXFont* font, const FXString& line, const std::vector<FXint>& starts,
                    FXint width)
{
    size_t low = 1, high = starts.size() - 1;  // the answer lies in [low, high]
    while (low < high) {
        const size_t mid = (low + high + 1) / 2;
        if (font->getTextWidth(line.text(), (FXuint)starts[mid]) <= width)
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

FXString WrapLine(const FXFont* font, FXString line, FXint width)
{
    FXString out;
    while (!line.empty() && font->getTextWidth(line) > width) {
        const std::vector<FXint> starts = CharStarts(line);
        const size_t chars = FittingChars(font, line, starts, width);
        const FXint fit = starts[chars];
        // A blank right after the part that fits ends the line as well as one inside it.
        FXint blank = -1;
        for (FXint i = FXMIN(fit, line.length() - 1); i > 0; --i)
            if (line[i] == ' ') {
                blank = i;
                break;
            }
        if (blank > 0) {
            out += line.left(blank);
            out += '\n';
            line = line.mid(blank + 1, line.length());
            continue;
        }
        FXint cut = fit;
        for (FXint i = fit - 1; i > 0; --i)
            if (line[i] == '/') {
                cut = i + 1;
                break;
            }
        out += line.left(cut);
        out += '\n';
        line = line.mid(cut, line.length());
    }
    out += line;
    return out;
}

FXint CountLines(const FXString& text) { return text.contains('\n') + 1; }

// Each word of `text` wider than `width` shortened in its middle.
FXString ShortenLongWords(const FXFont* font, const FXString& text, FXint width)
{
    FXString out;
    FXint start = 0;
    for (FXint i = 0; i <= text.length(); ++i) {
        if (i < text.length() && text[i] != ' ' && text[i] != '\n') continue;
        out += Ui_ShortenMiddle(font, text.mid(start, i - start), width);
        if (i < text.length()) out += text[i];
        start = i + 1;
    }
    return out;
}

// The application's tip window, made when the first label needs one.
void EnsureToolTip(FXApp* app)
{
    FXWindow* root = app->getRootWindow();
    for (FXWindow* w = root->getFirst(); w != NULL; w = w->getNext())
        if (w->isMemberOf(FXMETACLASS(FXToolTip))) return;
    FXToolTip* tip = new FXToolTip(app);
    if (root->id()) tip->create();
}

}  // namespace

FXString Ui_WrapText(const FXFont* font, const FXString& text, FXint width)
{
    if (font == NULL || width <= 0) return text;
    FXString out;
    FXint start = 0;
    for (FXint i = 0; i <= text.length(); ++i) {
        if (i < text.length() && text[i] != '\n') continue;
        out += WrapLine(font, text.mid(start, i - start), width);
        if (i < text.length()) out += '\n';
        start = i + 1;
    }
    return out;
}

FXString Ui_ShortenMiddle(const FXFont* font, const FXString& text, FXint width)
{
    if (font == NULL || font->getTextWidth(text) <= width) return text;
    const std::vector<FXint> starts = CharStarts(text);
    const size_t count = starts.size() - 1;
    if (count == 0) return text;
    // The most characters kept, half from the start and half from the end, that fit.
    auto shortened = [&](size_t kept) {
        const size_t head = (kept + 1) / 2, tail = kept / 2;
        FXString s = text.left(starts[head]);
        s += kShortened;
        s += text.mid(starts[count - tail], text.length());
        return s;
    };
    size_t low = 0, high = count - 1;
    while (low < high) {
        const size_t mid = (low + high + 1) / 2;
        if (font->getTextWidth(shortened(mid)) <= width)
            low = mid;
        else
            high = mid - 1;
    }
    return shortened(low);
}

void Ui_LabelTextRoom(const FXLabel* label, FXint* width, FXint* lines)
{
    const FXint frame = label->getBorderWidth() * 2;
    *width = label->getWidth() - label->getPadLeft() - label->getPadRight() - frame;
    const FXint height = label->getHeight() - label->getPadTop() - label->getPadBottom() - frame;
    const FXint line = FXMAX(1, label->getFont()->getFontHeight());
    *lines = FXMAX(1, height / line);
}

bool Ui_SetLabelFitted(FXLabel* label, const FXString& text)
{
    FXint width, lines;
    Ui_LabelTextRoom(label, &width, &lines);
    const FXFont* font = label->getFont();
    FXString shown = Ui_WrapText(font, text, width);
    bool whole = CountLines(shown) <= lines;
    if (!whole && lines == 1 && !text.contains('\n')) {
        // One line (a path in a header): its middle gives way, its start and its name stay.
        shown = Ui_ShortenMiddle(font, text, width);
    } else if (!whole) {
        shown = Ui_WrapText(font, ShortenLongWords(font, text, width), width);
        // What the label has no room for is left out; the tip holds it.
        FXint kept = 0;
        for (FXint n = 0; kept < shown.length(); ++kept)
            if (shown[kept] == '\n' && ++n == lines) break;
        shown.trunc(kept);
    }
    label->setText(shown);
    label->setTipText(whole ? FXString::null : text);
    if (!whole) EnsureToolTip(label->getApp());
    return whole;
}

FXint Ui_MessageTextWidth(FXApp* app)
{
    // The box adds its icon, padding and frame beside the text: three fifths of the screen
    // leave room for them with every font.
    const FXint screen = app->getRootWindow()->getWidth();
    return FXMAX(Ui_ScaleX(30), screen * 3 / 5);
}

// ---- Keys ---------------------------------------------------------------------------------------

namespace {

// The toolkit keeps a label's key in a protected member; a derived class may name it.
struct HotKeyAccess : FXLabel {
    static FXHotKey Of(const FXLabel* label) { return label->*(&HotKeyAccess::hotkey); }
};

void ClaimUnder(FXAccelTable* table, FXWindow* root, bool own)
{
    for (FXWindow* w = root->getFirst(); w != NULL; w = w->getNext()) {
        const FXHotKey key = Ui_HotKeyOf(w);
        if (key != 0) {
            if (own)
                table->addAccel(key, w, FXSEL(SEL_KEYPRESS, FXWindow::ID_HOTKEY),
                                FXSEL(SEL_KEYRELEASE, FXWindow::ID_HOTKEY));
            else if (table->targetOfAccel(key) == w)
                table->removeAccel(key);
        }
        ClaimUnder(table, w, own);
    }
}

}  // namespace

FXHotKey Ui_HotKeyOf(const FXWindow* window)
{
    if (window == NULL || !window->isMemberOf(FXMETACLASS(FXLabel))) return 0;
    return HotKeyAccess::Of(static_cast<const FXLabel*>(window));
}

void Ui_ClaimHotKeys(FXWindow* root, bool own)
{
    if (root == NULL) return;
    FXWindow* shell = root->getShell();
    FXAccelTable* table = shell != NULL ? shell->getAccelTable() : NULL;
    if (table == NULL) return;
    ClaimUnder(table, root, own);
}

bool Ui_IsEnterKey(const void* keyEvent)
{
    const FXEvent* event = static_cast<const FXEvent*>(keyEvent);
    if (event == NULL || (event->code != KEY_Return && event->code != KEY_KP_Enter)) return false;
    return (event->state & (CONTROLMASK | ALTMASK | METAMASK)) == 0;
}

bool Ui_KeepsEnterKey(const FXWindow* focus)
{
    for (const FXWindow* w = focus; w != NULL; w = w->getParent()) {
        if (w->isMemberOf(FXMETACLASS(FXText)) || w->isMemberOf(FXMETACLASS(FXList)) ||
            w->isMemberOf(FXMETACLASS(FXTreeList)) || w->isMemberOf(FXMETACLASS(FXIconList)) ||
            w->isMemberOf(FXMETACLASS(FXTable)) || w->isMemberOf(FXMETACLASS(FXFoldingList)))
            return true;
        if (w->isMemberOf(FXMETACLASS(FXShell))) break;
    }
    return false;
}

bool Ui_IsPartOfDropDownList(const FXWindow* window)
{
    const FXWindow* parent = window != NULL ? window->getParent() : NULL;
    return parent != NULL && (parent->isMemberOf(FXMETACLASS(FXListBox)) ||
                              parent->isMemberOf(FXMETACLASS(FXComboBox)));
}

// ---- Number fields ----------------------------------------------------------------------------

bool Ui_ParseFieldUInt64(const FXString& text, uint64_t* value, uint64_t min, uint64_t max)
{
    FXString trimmed = text;
    trimmed.trim();
    if (trimmed.empty()) return false;
    uint64_t v = 0;
    bool overflow = false;
    bool digits = ParseDigits(trimmed, &v, &overflow);
    *value = v;
    if (!digits || overflow) return false;
    return v != UINT64_MAX && v >= min && v <= max;
}

bool Ui_ParseFieldUInt32(const FXString& text, uint32_t* value, uint32_t min, uint32_t max)
{
    FXString trimmed = text;
    trimmed.trim();
    if (trimmed.empty()) return false;
    uint64_t v = 0;
    bool overflow = false;
    bool digits = ParseDigits(trimmed, &v, &overflow);
    if (overflow || v > 0xFFFFFFFFu) {
        // Too large for the field: never wrapped into a small value.
        *value = 0xFFFFFFFFu;
        return false;
    }
    *value = (uint32_t)v;
    if (!digits) return false;
    return v != 0xFFFFFFFFu && v >= min && v <= max;
}

bool Ui_GetFieldUInt32(FXTextField* field, uint32_t* value, uint32_t min, uint32_t max)
{
    if (Ui_ParseFieldUInt32(field->getText(), value, min, max)) return true;
    FocusAndSelect(field);
    return false;
}

bool Ui_GetFieldUInt64(FXTextField* field, uint64_t* value, uint64_t min, uint64_t max)
{
    if (Ui_ParseFieldUInt64(field->getText(), value, min, max)) return true;
    FocusAndSelect(field);
    return false;
}

void Ui_SetFieldUInt32(FXTextField* field, uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%" PRIu32, value);
    field->setText(text, FALSE);
}

void Ui_SetFieldUInt64(FXTextField* field, uint64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, value);
    field->setText(text, FALSE);
}

bool Ui_SetLabelText(FXLabel* label, const char* text)
{
    label->setText(text);
    return true;
}

// ---- Text conversions ---------------------------------------------------------------------------

void Ui_CStringToFXString(FXString* out, const void* text, TextEncoding encoding)
{
    TextView view;
    Text_FromCString(&view, text, encoding);
    if (encoding == TEXT_ENC_UTF8) {
        out->assign((const FXchar*)view.data, (FXint)view.length);
        return;
    }
    Ui_TextToFXString(out, view, encoding);
}

bool Ui_FXStringToText(const FXString& text, TextView* view, void** block, TextEncoding encoding)
{
    TextView source = {(const uint8_t*)text.text(), (uint32_t)text.length()};
    if (encoding == TEXT_ENC_UTF8) {
        *view = source;
        return true;
    }
    TextView converted;
    if (!Enc_ConvertAlloc(&converted, encoding, source, TEXT_ENC_UTF8)) return false;
    if (*block) Mem_Free(*block);
    *block = (void*)converted.data;
    *view = converted;
    return true;
}

void Ui_TextToFXString(FXString* out, TextView view, TextEncoding encoding)
{
    out->clear();
    if (view.length == 0 || !view.data) return;
    if (encoding == TEXT_ENC_UTF8) {
        // Only valid text becomes an FXString, as for every other encoding.
        TextView copy;
        if (!Enc_ConvertAlloc(&copy, TEXT_ENC_UTF8, view, TEXT_ENC_UTF8)) return;
        out->assign((const FXchar*)copy.data, (FXint)copy.length);
        Mem_Free((void*)copy.data);
        return;
    }
    TextView converted;
    if (!Enc_ConvertAlloc(&converted, TEXT_ENC_UTF8, view, encoding)) return;
    out->assign((const FXchar*)converted.data, (FXint)converted.length);
    Mem_Free((void*)converted.data);
}

FXStringText::~FXStringText()
{
    if (block) Mem_Free(block);
}

bool Ui_SetFXStringText(FXStringText* holder, const FXString& text, TextEncoding encoding)
{
    if (encoding == TEXT_ENC_UTF8) {
        holder->copy = text;
        holder->view.data = (const uint8_t*)holder->copy.text();
        holder->view.length = (uint32_t)holder->copy.length();
        return true;
    }
    if (!Ui_FXStringToText(text, &holder->view, &holder->block, encoding)) {
        holder->view.data = NULL;
        holder->view.length = 0;
        return false;
    }
    return true;
}

void Ui_InitFXStringTextAs(FXStringText* holder, const FXString& text, TextEncoding encoding)
{
    Ui_ReleaseFXStringText(holder);
    Ui_SetFXStringText(holder, text, encoding);
}

void Ui_InitFXStringTextUtf8(FXStringText* holder, const FXString& text)
{
    Ui_InitFXStringTextAs(holder, text, TEXT_ENC_UTF8);
}

bool Ui_ConvertFXStringText(FXStringText* holder, const FXString& text, TextEncoding encoding)
{
    TextView source = {(const uint8_t*)text.text(), (uint32_t)text.length()};
    TextView converted;
    if (!Enc_ConvertAlloc(&converted, encoding, source, TEXT_ENC_UTF8)) {
        holder->view = Text_TerminatorView(encoding);
        holder->view.length = 0;
        return false;
    }
    if (holder->block) Mem_Free(holder->block);
    holder->block = (void*)converted.data;
    holder->view = converted;
    return true;
}

void Ui_InitFXStringText(FXStringText* holder, const FXString& text, TextEncoding encoding)
{
    Ui_ReleaseFXStringText(holder);
    Ui_ConvertFXStringText(holder, text, encoding);
}

void Ui_ReleaseFXStringText(FXStringText* holder)
{
    if (holder->block) Mem_Free(holder->block);
    holder->block = NULL;
    holder->view.data = NULL;
    holder->view.length = 0;
    holder->copy.clear();
}

// ---- Progress throttle ----------------------------------------------------------------------------

uint64_t Ui_ProgressClockNow()
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (uint64_t)tv.tv_sec * 10000000u + (uint64_t)tv.tv_usec * 10u + 116444736000000000ull;
}

bool Ui_ShouldPostProgressAt(uint64_t done, uint64_t total, uint64_t* clock, uint64_t now)
{
    // Measured from the last post: a producer that calls more often than once a millisecond
    // still posts once a millisecond, so the bar moves and a cancel is seen.
    bool post = done == 0 || done == total || now - *clock >= 10000u;
    if (post) *clock = now;
    return post;
}

bool Ui_ShouldPostProgress(uint64_t done, uint64_t total, uint64_t* clock)
{
    return Ui_ShouldPostProgressAt(done, total, clock, Ui_ProgressClockNow());
}
