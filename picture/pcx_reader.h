#pragma once
// The PCX reader (ZSoft PCX).
//
// Hand-written because Qt 6 has no PCX reader and Debian 12 packages none for
// Qt 6 (the KDE image format plugins there are built for Qt 5 only), and no
// library reads PCX rows one at a time into a caller's buffer. Every read is
// bounds-checked against the bytes given.
#include "picture/picture.h"

#include <QByteArray>

// Whether the bytes start like a PCX header (manufacturer 0x0A, a known
// version, encoding and bit depth).
bool LooksLikePcx(const QByteArray& bytes);

// Decodes a PCX picture a row at a time: 1, 2, 4 or 8 bits in one plane, 1
// bit in 2 to 4 planes (the 16-colour header palette), 8 bits with the
// 256-colour palette at the end of the file, 24 bits as three planes and 32
// bits as four (the fourth is alpha); run-length encoded or not.
Picture ReadPcx(const QByteArray& bytes, const DecodeOptions& options);
