#!/usr/bin/env lua5.1
-- SPDX-License-Identifier: MIT
-- filter-image: filters image files with the filter plug-in. The command's
-- logic is the module filter_plugin.cli; this file runs it with the arguments.
os.exit(require("filter_plugin.cli").main({ ... }))
