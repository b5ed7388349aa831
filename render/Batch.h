// Batches: one card per record of a JSON Lines or CSV file, drawn on
// several threads and written under one folder.
#pragma once

#include "RecordReader.h"
#include "Render.h"
#include "RequestFields.h"

struct TBatchSettings {
    QString Input; // "-" for standard input
    bool Csv = false;
    QString BatchEncoding; // the batch file's, when it is not UTF-8 nor marked
    QString OutDir = QStringLiteral(".");
    int Jobs = 1;
    bool Quiet = false;
    // Records whose output is already a whole picture are passed over, and counted.
    bool Resume = false;
    // The command line's values that records may leave out.
    QString MessageFile;
    QString Encoding; // the message file's
    QString Width, Height;
};

// Runs the batch; bad records are reported on standard error with their
// number and the batch goes on. Returns the exit status: 1 when any record
// failed.
int RunBatch(const TCardJob& base, const TBatchSettings& settings);
