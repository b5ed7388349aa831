// Batches: one card per record of a JSON Lines or CSV file, drawn on
// several threads and written under one folder.
#pragma once

#include "Render.h"

struct TBatchSettings {
    QString Input; // "-" for standard input
    bool Csv = false;
    QString OutDir = QStringLiteral(".");
    int Jobs = 1;
    bool Quiet = false;
    // The command line's values that records may leave out.
    QString MessageFile;
    QString Width, Height;
};

// Runs the batch; bad records are reported on standard error with their
// number and the batch goes on. Returns the exit status: 1 when any record
// failed.
int RunBatch(const TCardJob& base, const TBatchSettings& settings);

// One record's fields by name, or the reason it cannot be read.
struct TRecord {
    int64_t Number = 0;
    QList<std::pair<QString, QString>> Fields;
    QString Error;
};

// Reads records one at a time from a device.
class TRecordReader {
public:
    TRecordReader(QIODevice& in, bool csv);
    // False at the end of the input.
    bool Next(TRecord& record);

private:
    bool NextCsvRow(QStringList& row, bool& broken);
    QIODevice& FIn;
    bool FCsv;
    QStringList FHeader;
    int64_t FNumber = 0;
};

// The card a record asks for, starting from the command line's; raises the
// error a single run would give for a bad field.
TCardJob JobOfRecord(const TCardJob& base, const TBatchSettings& settings, const TRecord& record);
