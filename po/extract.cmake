# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# Writes the message template of every text that goes through TL().
# Called with -DXGETTEXT=... -DSOURCE_DIR=... -DOUTPUT=...
file(GLOB_RECURSE _sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/sane_api/*.cpp ${SOURCE_DIR}/driver/*.cpp ${SOURCE_DIR}/image/*.cpp
  ${SOURCE_DIR}/protocol/*.cpp ${SOURCE_DIR}/transport/*.cpp ${SOURCE_DIR}/common/*.cpp)
list(SORT _sources)
execute_process(
  COMMAND ${XGETTEXT} --language=C++ --keyword= --keyword=TL --keyword=N_ --from-code=UTF-8
          --package-name=sane-tamrik --omit-header --sort-output --no-location
          -o ${OUTPUT} ${_sources}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "xgettext failed")
endif()
