#!/usr/bin/env node
// Opens the Respondesk window. The engine reads its options from this process's command line:
//   node bin/respondesk.js -c my.toml -p 4000
// RESPONDESK_MODULE names another build of the module (default: the package's build/).
'use strict';

const path = require('node:path');

const modulePath = process.env.RESPONDESK_MODULE || path.join(__dirname, '..');
let napiRun;
try {
  ({ napiRun } = require(modulePath));
} catch (error) {
  console.error(`respondesk: cannot load the console module (${error.message}).`);
  console.error('Build it first: cmake -S . -B build && cmake --build build');
  process.exit(1);
}

napiRun().then(
  () => {
    // The window was closed; the process ends, and the engine with it.
  },
  (error) => {
    console.error(`respondesk: ${error.message}`);
    if (/display/i.test(error.message)) {
      console.error('The engine runs without a display as well: build/respondo -c my.toml -p 4000');
    }
    process.exitCode = 1;
  },
);
