// bbox_writer.h: the bounding-box and TSV writers.
#pragma once

#include <cstdio>
#include <string>

class Document;
class TextDevice;
class Line;

// Settings the writers read from the option variables.
struct BoxWriterSettings {
    double resolution = 72;
    bool useCropBox = false;
    bool xmlEscapeTable = false;  // the table sits inside an XHTML <pre>
};

void writeWordBoxes(std::FILE *out, Document *doc, TextDevice *dev, int first, int last,
                    const BoxWriterSettings &settings);
void writeLayoutBoxes(std::FILE *out, Document *doc, TextDevice *dev, int first, int last,
                      const BoxWriterSettings &settings);
void writeLineBox(std::FILE *out, const Line *line);
void writeLayoutTable(std::FILE *out, Document *doc, TextDevice *dev, int first, int last,
                      const BoxWriterSettings &settings);

// Shared by the writers: the page size as the writers define it (0 for a
// missing page), and the display of one page for the writers.
void pageSizeForBoxes(Document *doc, int pageNum, bool useCropBox, double *width, double *height);
void displayForBoxes(Document *doc, TextDevice *dev, int pageNum, const BoxWriterSettings &settings);

// A word's text as one TSV field: tabs, line breaks and the other C0
// controls become spaces, so that a row stays one row of 12 fields.
std::string tsvField(const std::string &text);
