#pragma once
// Decoded pictures. A picture that could not be decoded is null, says why, and
// draws nothing.
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

struct Picture {
    QImage image;          // the picture as drawn at its own size; null when undecodable
    QList<QImage> images;  // every image of a multi-image icon or cursor (else empty)
    QString error;         // why the bytes could not be decoded, in a few words

    bool isNull() const { return image.isNull(); }
    // The image that best fits a drawing of `target` size: for icons the exact
    // size if present, else the smallest larger one, else the largest; among
    // equal sizes the deepest. Other pictures have only one image.
    QImage bestFor(QSize target) const;
};

// Recognises the format by the bytes, not by any file name.
Picture DecodePicture(const QByteArray& bytes);
