/*
 * Supplies the standard Base64 alphabet and fill character to the 3-to-4 coders when a component
 * is initialised.
 */
#include "jovNetCoderMIME.h"

namespace jov {

void TNetEncoderMIME::InitializeComponent() {
    TNetEncoder3to4::InitializeComponent();
    FCodingTable = GBase64CodeTable;
    FFillChar = '=';
}

void TNetDecoderMIME::InitializeComponent() {
    TNetDecoder4to3::InitializeComponent();
    ConstructDecodeTable(GBase64CodeTable);
    FFillChar = '=';
}

} // namespace jov
