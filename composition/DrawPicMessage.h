// The message card: layout, fonts, colours and adaptive sizing of a picture
// made from a picture request.
#pragma once

#include "Graphics.h"

#include <QString>

#include <cstdint>
#include <memory>

// A picture request; a plain value the callee copies.
struct TPicMSG {
    QString FacePath;   // avatar BMP file
    int32_t Height = 0; // fixed size only
    int32_t Width = 0;  // fixed size; in adaptive size the width the message is measured at
    QString Nick;
    QString Sign;
    QString MSG; // may hold CR LF line breaks
    QString Font;
};

// Band, header lines, body, outline and message, overwriting the rectangle.
void DrawMessageCard(TCanvas& Canvas, TRect Rect, const QString& Nick, const QString& Sign,
                     const QString& MSG, const QString& Font);

// The avatar file stretched into a rounded tile at (X, Y); raises the file's
// read errors before anything is drawn.
void DrawFace(TCanvas& Canvas, int32_t X, int32_t Y, int32_t Size, const QString& FacePath);

// Bottom edge of the message wrapped in Rect's width less 10, from row 62.
int32_t CalcMsgHeight(TCanvas& Canvas, TRect Rect, const QString& MSG, const QString& Font);

// Right edge of the wider of the nickname and signature lines, from column 57.
int32_t CalcHeadWidth(TCanvas& Canvas, TRect Rect, const QString& Nick, const QString& Sign,
                      const QString& Font);

// A new picture holding the card with the avatar tile; the caller owns it.
std::unique_ptr<TBitmap> BuildPicMessage(TPicMSG Msg, bool AdaptiveSize);
