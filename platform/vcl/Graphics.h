// Fonts of the window layer. A control's font is a view onto the font its widget shows: reading it gives
// what the control inherits from its parent until a property of its own is set.
#pragma once

#include <string>

#include "Objects.h"

namespace jov {

class TControl;

enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = TSet<TFontStyle>;

class TFont {
public:
    explicit TFont(TControl& control) : FControl(control) {}
    TFont(const TFont&) = delete;
    TFont& operator=(const TFont&) = delete;

    // The family asked for; the toolkit substitutes a font it has when the family is not installed.
    std::string Name() const;
    void SetName(const std::string& value);
    // In points.
    int Size() const;
    void SetSize(int value);
    TFontStyles Style() const;
    void SetStyle(TFontStyles value);

    // Copies name, size and style of another font.
    void Assign(const TFont& source);

private:
    TControl& FControl;
};

} // namespace jov
