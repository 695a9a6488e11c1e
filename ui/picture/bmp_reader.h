#pragma once
// The BMP reader.
//
// Qt's BMP reader decodes the whole picture (a 6000 x 6000 picture takes
// 92 MB) before anything can be shrunk, and no library reads BMP rows into a
// caller's buffer one at a time: the rows of an uncompressed BMP already lie
// in the file's bytes, so this reader takes them from there, bottom-up or
// top-down, and adds them to the area average. Other variants go to Qt's
// reader.
//
// Bound: an uncompressed BMP's file holds every pixel's bytes, which is
// checked before anything is read.
#include "ui/picture/picture.h"

#include <QByteArray>

bool LooksLikeBmp(const QByteArray& bytes);
Picture ReadBmp(const QByteArray& bytes, const DecodeOptions& options);
