/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// tamrik-catalogue-files: writes the files that are derived from the model
// catalogue, at build time, so that adding a model to the catalogue is all it
// takes for the udev rules, the hwdb and the manual page to know it.
//
//   tamrik-catalogue-files rules OUT               udev rules (libsane_matched)
//   tamrik-catalogue-files hwdb OUT                hwdb entries (libsane_matched)
//   tamrik-catalogue-files metainfo OUT            AppStream metadata: the USB ids
//                                                  the backend drives
//   tamrik-catalogue-files man TEMPLATE OUT KEY=VALUE...
//                                                  the manual page: @KEY@ becomes
//                                                  VALUE, @MODELS@ the model table
//   tamrik-catalogue-files markdown OUT            the model table of README.md
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/scanner_description.h"

namespace
{

struct Model {
    std::string brand;
    std::string name;
    int vendor;
    int product;
    bool network;
    bool feeder;
};

const char *brand_of(int vendor)
{
    switch (vendor) {
    case vid_velkor:
        return "Velkor";
    case vid_tamrik:
        return "Tamrik";
    case vid_dunmor:
        return "Dunmor";
    }
    return "unknown maker";
}

std::vector<Model> catalogue()
{
    std::vector<Model> models;
    for (int i = 0;; ++i) {
        const Scanner_Description row = GetScannerDescription(i);
        if (row.modelName == nullptr || row.productID == 0)
            break;
        models.push_back({brand_of(row.vendorID), row.modelName, row.vendorID, row.productID,
                          row.mibOID != nullptr && row.mibOID[0] != '\0', row.isSupportADF});
    }
    return models;
}

std::string hex4(int value, bool upper)
{
    char text[8];
    snprintf(text, sizeof text, upper ? "%04X" : "%04x", static_cast<unsigned>(value) & 0xFFFFu);
    return text;
}

// The SANE form: a catalogued device gets libsane_matched=yes, and the seat
// user (uaccess) and the group "scanner" get access to its node. Read access
// for everybody else is what every USB node has; write access it never gets.
std::string udev_rules(const std::vector<Model> &models)
{
    std::ostringstream out;
    out << "# udev rules for the USB scanners of the tamrik SANE backend.\n"
           "# Generated from the backend's model catalogue when it was built: do not edit;\n"
           "# to add a device, put a rule of your own into /etc/udev/rules.d/.\n"
           "#\n"
           "# A catalogued device is marked with libsane_matched=yes, as the SANE\n"
           "# backends mark theirs. Its node then belongs to the group \"scanner\" with\n"
           "# mode 0664 (the group reads and writes, everybody else only reads), and the\n"
           "# uaccess tag gives the user at the seat access as well.\n"
           "\n"
           "ACTION==\"remove\", GOTO=\"libsane_tamrik_rules_end\"\n"
           "SUBSYSTEM!=\"usb\", GOTO=\"libsane_tamrik_rules_end\"\n"
           "ENV{DEVTYPE}!=\"usb_device\", GOTO=\"libsane_tamrik_rules_end\"\n"
           "\n";
    for (const Model &m : models)
        out << "# " << m.brand << " " << m.name << "\n"
            << "ATTR{idVendor}==\"" << hex4(m.vendor, false) << "\", ATTR{idProduct}==\""
            << hex4(m.product, false)
            << "\", ENV{libsane_matched}=\"yes\", GOTO=\"libsane_tamrik_matched\"\n";
    out << "GOTO=\"libsane_tamrik_rules_end\"\n"
           "\n"
           "LABEL=\"libsane_tamrik_matched\"\n"
           "MODE=\"0664\", GROUP=\"scanner\", TAG+=\"uaccess\"\n"
           "# Autosuspend would put the scanner to sleep between two commands.\n"
           "TEST==\"power/control\", ATTR{power/control}=\"on\"\n"
           "\n"
           "LABEL=\"libsane_tamrik_rules_end\"\n";
    return out.str();
}

std::string hwdb(const std::vector<Model> &models)
{
    std::ostringstream out;
    out << "# hwdb entries for the USB scanners of the tamrik SANE backend.\n"
           "# Generated from the backend's model catalogue when it was built: do not edit;\n"
           "# to add a device, put an entry of your own into /etc/udev/hwdb.d/.\n";
    for (const Model &m : models)
        out << "\n# " << m.brand << " " << m.name << "\n"
            << "usb:v" << hex4(m.vendor, true) << "p" << hex4(m.product, true) << "*\n"
            << " libsane_matched=yes\n";
    return out.str();
}

// Software centres find the package by the devices it drives; the modalias
// patterns are the hwdb's.
std::string metainfo(const std::vector<Model> &models)
{
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!-- Generated from the tamrik backend's model catalogue when it was built. -->\n"
           "<component type=\"driver\">\n"
           "  <id>tamrik.libsane_tamrik</id>\n"
           "  <metadata_license>FSFAP</metadata_license>\n"
           "  <project_license>GPL-2.0-or-later WITH SANE-exception</project_license>\n"
           "  <name>tamrik</name>\n"
           "  <summary>SANE backend for Velkor and Tamrik multifunction printers</summary>\n"
           "  <description>\n"
           "    <p>Lets SANE front ends scan with the scanner units of Velkor and Tamrik\n"
           "    multifunction printers, attached by USB or on the local IPv4 network.</p>\n"
           "  </description>\n"
           "  <provides>\n";
    for (const Model &m : models)
        out << "    <modalias>usb:v" << hex4(m.vendor, true) << "p" << hex4(m.product, true)
            << "d*</modalias>\n";
    out << "  </provides>\n"
           "</component>\n";
    return out.str();
}

// A tbl table, one row per catalogue row.
std::string man_models(const std::vector<Model> &models)
{
    std::ostringstream out;
    out << ".TS\n"
           "tab(;);\n"
           "lb lb lb lb\n"
           "l l l l.\n"
           "Model;USB id;Connections;Sources\n";
    for (const Model &m : models)
        out << m.brand << " " << m.name << ";" << hex4(m.vendor, true) << ":"
            << hex4(m.product, true) << ";" << (m.network ? "USB, network" : "USB") << ";"
            << (m.feeder ? "flatbed, feeder" : "flatbed") << "\n";
    out << ".TE\n";
    return out.str();
}

// The same table in Markdown, for README.md.
std::string markdown_models(const std::vector<Model> &models)
{
    std::ostringstream out;
    out << "| Model | USB id | Network | Feeder |\n"
           "|---|---|---|---|\n";
    for (const Model &m : models)
        out << "| " << m.brand << " " << m.name << " | " << hex4(m.vendor, true) << ":"
            << hex4(m.product, true) << " | " << (m.network ? "yes" : "") << " | "
            << (m.feeder ? "yes" : "") << " |\n";
    return out.str();
}

bool read_file(const char *path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

bool write_file(const char *path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

void replace_all(std::string *text, const std::string &from, const std::string &to)
{
    for (size_t at = text->find(from); at != std::string::npos;
         at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

// The template with @KEY@ replaced for every KEY=VALUE and a line holding
// only @MODELS@ replaced by the model table. A marker left over is an error.
bool man_page(const char *template_path, const std::vector<std::string> &settings,
              const std::vector<Model> &models, std::string *page)
{
    if (!read_file(template_path, page)) {
        fprintf(stderr, "tamrik-catalogue-files: cannot read %s\n", template_path);
        return false;
    }
    replace_all(page, "@MODELS@\n", man_models(models));
    for (const std::string &s : settings) {
        const size_t eq = s.find('=');
        if (eq == std::string::npos || eq == 0) {
            fprintf(stderr, "tamrik-catalogue-files: '%s' is not KEY=VALUE\n", s.c_str());
            return false;
        }
        replace_all(page, "@" + s.substr(0, eq) + "@", s.substr(eq + 1));
    }
    const size_t left = page->find('@');
    if (left != std::string::npos) {
        fprintf(stderr, "tamrik-catalogue-files: %s: no value for %s\n", template_path,
                page->substr(left, page->find('\n', left) - left).c_str());
        return false;
    }
    return true;
}

int usage()
{
    fputs("usage: tamrik-catalogue-files rules OUT\n"
          "       tamrik-catalogue-files hwdb OUT\n"
          "       tamrik-catalogue-files metainfo OUT\n"
          "       tamrik-catalogue-files man TEMPLATE OUT KEY=VALUE...\n"
          "       tamrik-catalogue-files markdown OUT\n",
          stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    const std::string what = argv[1];
    const std::vector<Model> models = catalogue();
    std::string text;
    const char *out = argv[2];
    if (what == "rules" && argc == 3) {
        text = udev_rules(models);
    } else if (what == "hwdb" && argc == 3) {
        text = hwdb(models);
    } else if (what == "metainfo" && argc == 3) {
        text = metainfo(models);
    } else if (what == "markdown" && argc == 3) {
        text = markdown_models(models);
    } else if (what == "man" && argc >= 4) {
        out = argv[3];
        if (!man_page(argv[2], std::vector<std::string>(argv + 4, argv + argc), models, &text))
            return 1;
    } else {
        return usage();
    }
    if (!write_file(out, text)) {
        fprintf(stderr, "tamrik-catalogue-files: cannot write %s\n", out);
        return 1;
    }
    return 0;
}
