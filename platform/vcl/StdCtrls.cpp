/*
 * Puts the standard controls on top of Qt widgets. A constructor makes the widget inside a
 * TControlImpl and connects its signals to the control's events through Application->Guard; the
 * property methods then check the thread and cast W() back to the widget type made there. Texts
 * and items live in the widget alone, so TMemoLines and TComboItems keep just a reference to their
 * control and read or edit the widget on demand. The memo adds two flags, HasLines and Internal,
 * which its change handler and its line methods share to keep the line count right.
 */
#include "StdCtrls.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "Exceptions.h"
#include "Forms.h"
#include "VclWidgets.h"

namespace jov {

namespace {

template <typename W> std::unique_ptr<TControlImpl> MakeImpl() {
    // Must come first: Qt cannot construct a widget before its application object exists.
    PrepareWidgets();
    return std::make_unique<TControlImpl>(new W());
}

// Carries its own copy of AutoSize, since FontChanged runs on this side and has no access to the
// control's FAutoSize.
struct TLabelImpl : TControlImpl {
    TLabelImpl() : TControlImpl(new QLabel()) {}
    bool AutoSize = true;
    void FontChanged() override {
        // A wrapped label keeps the bounds it was given, as its width decides where the lines
        // break.
        if (AutoSize && !static_cast<QLabel&>(W()).wordWrap()) W().adjustSize();
    }
};

std::unique_ptr<TControlImpl> MakeLabelImpl() {
    PrepareWidgets();
    return std::make_unique<TLabelImpl>();
}

// Accepts 0 to count - 1, so with a count of 0 every index raises.
void CheckIndex(int index, int count) {
    if (index < 0 || index >= count) {
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    }
}

} // namespace

// ---- TButton -------------------------------------------------------------------------------------------

TButton::TButton(TComponent* AOwner) : TWinControl(AOwner, MakeImpl<QPushButton>()) {
    // The clicked signal below reports the mouse as well as the keyboard, so the filter's own
    // mouse clicks are off and one press does not count twice.
    Impl().MouseClicks = false;
    auto& button = static_cast<QPushButton&>(Impl().W());
    // Otherwise a button in a Qt dialog could take the Enter key merely by having the focus.
    button.setAutoDefault(false);
    // Guard stops an exception from Click here; it must not travel through Qt's signal code.
    QObject::connect(&button, &QPushButton::clicked,
                     [this] { Application->Guard(this, [this] { Click(); }); });
    SetBounds(0, 0, 75, 25);
}

// ---- TLabel --------------------------------------------------------------------------------------------

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner, MakeLabelImpl()) {}

// Sets both copies of the flag, then refits at once. Turning it off leaves the label at its
// present size.
void TLabel::SetAutoSize(bool value) {
    RequireMainThread();
    FAutoSize = value;
    static_cast<TLabelImpl&>(Impl()).AutoSize = value;
    Impl().FontChanged();
}

bool TLabel::WordWrap() const {
    RequireMainThread();
    return static_cast<QLabel&>(Impl().W()).wordWrap();
}

void TLabel::SetWordWrap(bool value) {
    RequireMainThread();
    static_cast<QLabel&>(Impl().W()).setWordWrap(value);
}

void TLabel::SetTextValue(const std::string& value) {
    RequireMainThread();
    static_cast<QLabel&>(Impl().W()).setText(ToQ(value));
    // Nothing about the font changed; the call reuses the hook that fits the label to its
    // contents.
    Impl().FontChanged();
}

// ---- TEdit ---------------------------------------------------------------------------------------------

TEdit::TEdit(TComponent* AOwner) : TWinControl(AOwner, MakeImpl<QLineEdit>()) {
    Impl().MouseClicks = false;
    auto& edit = static_cast<QLineEdit&>(Impl().W());
    // textChanged also fires for setText, which is why changes by code reach OnChange. The handler
    // is tested at each signal, so it may be assigned or cleared at any time.
    QObject::connect(&edit, &QLineEdit::textChanged, [this] {
        if (OnChange) Application->Guard(this, [this] { OnChange(this); });
    });
    SetBounds(0, 0, 121, 21);
}

bool TEdit::ReadOnly() const {
    RequireMainThread();
    return static_cast<QLineEdit&>(Impl().W()).isReadOnly();
}

void TEdit::SetReadOnly(bool value) {
    RequireMainThread();
    static_cast<QLineEdit&>(Impl().W()).setReadOnly(value);
}

void TEdit::SetPasswordChar(char value) {
    RequireMainThread();
    FPasswordChar = value;
    // The widget learns just whether there is a character: '*' and '#' look the same, and Qt's
    // style picks the mask drawn.
    static_cast<QLineEdit&>(Impl().W()).setEchoMode(value ? QLineEdit::Password : QLineEdit::Normal);
}

int TEdit::MaxLength() const {
    RequireMainThread();
    const int n = static_cast<QLineEdit&>(Impl().W()).maxLength();
    // The toolkit's "no limit" is a large number; 0 is the platform's.
    return n >= 32767 ? 0 : n;
}

void TEdit::SetMaxLength(int value) {
    RequireMainThread();
    // Zero or less becomes 32767, which MaxLength reads back as 0; a limit of 10 reads back as 10.
    static_cast<QLineEdit&>(Impl().W()).setMaxLength(value <= 0 ? 32767 : value);
}

// ---- TMemo ---------------------------------------------------------------------------------------------

namespace {

struct TMemoImpl : TControlImpl {
    TMemoImpl() : TControlImpl(new QPlainTextEdit()) {}
    QPlainTextEdit& Edit() const { return static_cast<QPlainTextEdit&>(W()); }
    // An empty document holds no line until one is added: the toolkit cannot tell "" from one empty line.
    bool HasLines = false;
    // True while code edits the document, which tells the textChanged handler to leave HasLines
    // alone.
    bool Internal = false;
};

TMemoImpl& MemoImpl(const TMemo& memo) {
    return static_cast<TMemoImpl&>(memo.Impl());
}

std::unique_ptr<TControlImpl> MakeMemoImpl() {
    PrepareWidgets();
    return std::make_unique<TMemoImpl>();
}

// Marks changes made through the lines, so that the user's edits alone decide HasLines.
struct TInternalChange {
    // Keeps the old value instead of assuming false, because changes can nest: an OnChange handler
    // run by Add may call Add again, and the inner one must leave the flag set for the outer.
    explicit TInternalChange(TMemoImpl& impl) : FImpl(impl), FOld(impl.Internal) { impl.Internal = true; }
    ~TInternalChange() { FImpl.Internal = FOld; }
    TMemoImpl& FImpl;
    bool FOld;
};

// Blocks are numbered from 0, one per line. Callers check the index first, as Qt answers a bad
// number with an invalid block.
QTextBlock Block(TMemoImpl& impl, int index) {
    return impl.Edit().document()->findBlockByNumber(index);
}

} // namespace

TMemo::TMemo(TComponent* AOwner)
    : TWinControl(AOwner, MakeMemoImpl()), FLines(std::make_unique<TMemoLines>(*this)) {
    Impl().MouseClicks = false;
    auto& edit = MemoImpl(*this).Edit();
    edit.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit.setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    edit.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QObject::connect(&edit, &QPlainTextEdit::textChanged, [this] {
        TMemoImpl& impl = MemoImpl(*this);
        // Done before OnChange, so a handler reacting to the user's typing sees the new Count. A
        // user who deletes all the text leaves 0 lines.
        if (!impl.Internal) impl.HasLines = !impl.Edit().document()->isEmpty();
        if (OnChange) Application->Guard(this, [this] { OnChange(this); });
    });
    SetBounds(0, 0, 185, 89);
}

TMemo::~TMemo() = default;

bool TMemo::ReadOnly() const {
    RequireMainThread();
    return MemoImpl(*this).Edit().isReadOnly();
}

void TMemo::SetReadOnly(bool value) {
    RequireMainThread();
    MemoImpl(*this).Edit().setReadOnly(value);
}

bool TMemo::WordWrap() const {
    RequireMainThread();
    return MemoImpl(*this).Edit().lineWrapMode() != QPlainTextEdit::NoWrap;
}

void TMemo::SetWordWrap(bool value) {
    RequireMainThread();
    MemoImpl(*this).Edit().setLineWrapMode(value ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

void TMemo::SetScrollBars(TScrollStyle value) {
    RequireMainThread();
    FScrollBars = value;
    auto& edit = MemoImpl(*this).Edit();
    const bool h = value == ssHorizontal || value == ssBoth;
    const bool v = value == ssVertical || value == ssBoth;
    // A bar not asked for is still shown when needed, so ssNone does not hide text that overflows.
    edit.setHorizontalScrollBarPolicy(h ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
    edit.setVerticalScrollBarPolicy(v ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
}

int TMemoLines::Count() const {
    RequireMainThread();
    TMemoImpl& impl = MemoImpl(FMemo);
    QTextDocument* doc = impl.Edit().document();
    // Qt's blockCount is 1 even for an empty document, so HasLines decides: 0 after Clear, 1 after
    // Add("").
    if (doc->isEmpty() && !impl.HasLines) return 0;
    return doc->blockCount();
}

std::string TMemoLines::Strings(int index) const {
    // Count also makes the thread check for the methods that start with it.
    CheckIndex(index, Count());
    return FromQ(Block(MemoImpl(FMemo), index).text());
}

void TMemoLines::Put(int index, std::string_view s) {
    CheckIndex(index, Count());
    TMemoImpl& impl = MemoImpl(FMemo);
    TInternalChange change(impl);
    QTextCursor cursor(Block(impl, index));
    // The selection stops before the line break, so insertText replaces this line's text and
    // leaves its neighbours alone. A line break inside s splits it into more lines.
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(ToQ(std::string(s)));
}

int TMemoLines::Add(std::string_view s) {
    const int count = Count();
    TMemoImpl& impl = MemoImpl(FMemo);
    TInternalChange change(impl);
    QPlainTextEdit& edit = impl.Edit();
    // appendPlainText starts no new block in an empty document: after Add(""), Add("b") would fill
    // the first line and Count would stay 1.
    if (count == 1 && edit.document()->isEmpty()) {
        // One empty line already: the new one goes after it.
        QTextCursor cursor(edit.document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertBlock();
        cursor.insertText(ToQ(std::string(s)));
    } else {
        // Appends a block and keeps the view at the end, as a log wants.
        edit.appendPlainText(ToQ(std::string(s)));
    }
    // Needed for Add(""), which leaves the document empty although it now holds a line.
    impl.HasLines = true;
    // Counted afresh, since s may hold line breaks: Add("a\nb") on an empty memo returns 1, the
    // index of the last line added.
    return Count() - 1;
}

void TMemoLines::Insert(int index, std::string_view s) {
    const int count = Count();
    if (index < 0 || index > count) {
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    }
    // Also takes the empty memo, whose single block is not a line yet; inserting before it would
    // leave an extra empty line.
    if (index == count) {
        Add(s);
        return;
    }
    TMemoImpl& impl = MemoImpl(FMemo);
    TInternalChange change(impl);
    QTextCursor cursor(Block(impl, index));
    cursor.movePosition(QTextCursor::StartOfBlock);
    // Lines a, b with Insert(1, "x"): the block reads "xb", then the break after x splits it,
    // giving a, x, b.
    cursor.insertText(ToQ(std::string(s)));
    cursor.insertBlock();
    impl.HasLines = true;
}

void TMemoLines::Delete(int index) {
    const int count = Count();
    CheckIndex(index, count);
    TMemoImpl& impl = MemoImpl(FMemo);
    TInternalChange change(impl);
    QTextDocument* doc = impl.Edit().document();
    // A document cannot lose its last block, so the memo is emptied and the flag says that no line
    // is left.
    if (count == 1) {
        impl.Edit().clear();
        impl.HasLines = false;
        return;
    }
    QTextCursor cursor(Block(impl, index));
    if (index == count - 1) {
        // The last line takes the line break before it along.
        cursor.movePosition(QTextCursor::PreviousBlock);
        cursor.movePosition(QTextCursor::EndOfBlock);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    } else {
        // Selects up to the start of the next line, break included, so the lines below move up by
        // one.
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    }
    // HasLines stays set: deleting "b" from the lines "" and "b" leaves an empty document that
    // still counts as one line.
    cursor.removeSelectedText();
    (void)doc;
}

void TMemoLines::Clear() {
    RequireMainThread();
    TMemoImpl& impl = MemoImpl(FMemo);
    TInternalChange change(impl);
    impl.Edit().clear();
    impl.HasLines = false;
}

std::string TMemo::GetText() const {
    RequireMainThread();
    // Lines come back joined by '\n' with none at the end. No lines and one empty line both read
    // as "".
    return FromQ(MemoImpl(*this).Edit().toPlainText());
}

void TMemo::SetTextValue(const std::string& value) {
    RequireMainThread();
    TMemoImpl& impl = MemoImpl(*this);
    std::string text;
    text.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r') {
            // Drops the '\r' of a pair and turns a lone one into '\n': "a\r\nb\rc" becomes
            // "a\nb\nc", three lines.
            if (i + 1 < value.size() && value[i + 1] == '\n') continue;
            text += '\n';
        } else {
            text += value[i];
        }
    }
    TInternalChange change(impl);
    impl.Edit().setPlainText(ToQ(text));
    // An empty text means no lines, while "\n" gives two empty ones.
    impl.HasLines = !text.empty();
}

// ---- TComboBox -----------------------------------------------------------------------------------------

namespace {

QComboBox& Combo(const TComboBox& c) {
    return static_cast<QComboBox&>(c.Impl().W());
}

void ConnectComboEdit(TComboBox& combo) {
    QComboBox& box = Combo(combo);
    // Null when the box is not editable. textEdited follows typing alone, so setting the text from
    // code does not run OnChange.
    if (QLineEdit* edit = box.lineEdit()) {
        QObject::connect(edit, &QLineEdit::textEdited, [&combo] {
            if (combo.OnChange) Application->Guard(&combo, [&combo] { combo.OnChange(&combo); });
        });
    }
}

} // namespace

TComboBox::TComboBox(TComponent* AOwner)
    : TWinControl(AOwner, MakeImpl<QComboBox>()), FItems(std::make_unique<TComboItems>(*this)) {
    Impl().MouseClicks = false;
    QComboBox& box = Combo(*this);
    // Has to precede ConnectComboEdit, which finds a line edit only in an editable box.
    box.setEditable(true);
    // Keeps Enter from adding the typed text to the items.
    box.setInsertPolicy(QComboBox::NoInsert);
    box.setCurrentIndex(-1);
    // activated reports the user's pick, even of the item already chosen, and stays silent for
    // setCurrentIndex.
    QObject::connect(&box, QOverload<int>::of(&QComboBox::activated), [this](int) {
        if (OnChange) Application->Guard(this, [this] { OnChange(this); });
    });
    ConnectComboEdit(*this);
    SetBounds(0, 0, 145, 23);
}

TComboBox::~TComboBox() = default;

int TComboBox::ItemIndex() const {
    RequireMainThread();
    return Combo(*this).currentIndex();
}

void TComboBox::SetItemIndex(int value) {
    RequireMainThread();
    QComboBox& box = Combo(*this);
    // CheckIndex would refuse -1, which is valid here.
    if (value < -1 || value >= box.count()) {
        throw EListError("List index out of bounds (" + std::to_string(value) + ")");
    }
    box.setCurrentIndex(value);
    // Typed text can stand in the edit with no item chosen, so clearing the choice empties the
    // edit too.
    if (value == -1 && box.isEditable()) box.setEditText(QString());
}

void TComboBox::SetStyle(TComboBoxStyle value) {
    RequireMainThread();
    if (value == FStyle) return;
    FStyle = value;
    QComboBox& box = Combo(*this);
    // Restored after the switch, so that the choice, or -1 for none, carries over to the new
    // style.
    const int index = box.currentIndex();
    box.setEditable(value != csDropDownList);
    if (box.isEditable()) {
        box.setInsertPolicy(QComboBox::NoInsert);
        ConnectComboEdit(*this);
    }
    box.setCurrentIndex(index);
}

std::string TComboBox::GetText() const {
    RequireMainThread();
    return FromQ(Combo(*this).currentText());
}

void TComboBox::SetTextValue(const std::string& value) {
    RequireMainThread();
    QComboBox& box = Combo(*this);
    const QString text = ToQ(value);
    // Gives -1 when no item has this text; a list without an edit then shows no choice.
    const int index = box.findText(text, Qt::MatchExactly);
    if (box.isEditable()) {
        if (index >= 0) box.setCurrentIndex(index);
        // Comes after the index, because choosing an item writes that item's text into the edit.
        box.setEditText(text);
    } else {
        // A list without an edit can only show one of its items.
        box.setCurrentIndex(index);
    }
}

int TComboItems::Count() const {
    RequireMainThread();
    return Combo(FCombo).count();
}

std::string TComboItems::Strings(int index) const {
    CheckIndex(index, Count());
    return FromQ(Combo(FCombo).itemText(index));
}

void TComboItems::Put(int index, std::string_view s) {
    CheckIndex(index, Count());
    // Renames in place, so ItemIndex stays where it is.
    Combo(FCombo).setItemText(index, ToQ(std::string(s)));
}

void TComboItems::Insert(int index, std::string_view s) {
    if (index < 0 || index > Count()) {
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    }
    QComboBox& box = Combo(FCombo);
    const int current = box.currentIndex();
    // Saved because Qt selects the first item put into an empty box and overwrites the edit. With
    // "ab" typed, Insert(0, "x") would show "x"; the lines below bring back -1 and "ab".
    const QString edit = box.currentText();
    box.insertItem(index, ToQ(std::string(s)));
    // The first item added must not become the choice by itself.
    if (current == -1) {
        box.setCurrentIndex(-1);
        if (box.isEditable()) box.setEditText(edit);
    }
}

void TComboItems::Delete(int index) {
    CheckIndex(index, Count());
    Combo(FCombo).removeItem(index);
}

void TComboItems::Clear() {
    // There is no index to check here, hence no call of Count to check the thread.
    RequireMainThread();
    Combo(FCombo).clear();
}

} // namespace jov
