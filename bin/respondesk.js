#!/usr/bin/env node
// Opens the Respondesk window. The engine reads its options from this process's command line:
//   node bin/respondesk.js -c my.toml -p 4000
// RESPONDESK_MODULE names another build of the module (default: the package's build/).
'use strict';

const path = require('node:path');

const modulePath = process.env.RESPONDESK_MODULE || path.join(__dirname, '..');
let napiRun;
let version;
try {
  ({ napiRun, version } = require(modulePath));
} catch (error) {
  console.error(`respondesk: cannot load the console module (${error.message}).`);
  console.error('Build it first: cmake -S . -B build && cmake --build build');
  process.exit(1);
}

// Neither opens a window. The options are respondo's, so its help is shown (it lies beside the
// module: in build/, and in the installed package).
const options = process.argv.slice(2);
if (options.includes('--version')) {
  console.log(`respondesk ${version}`);
  process.exit(0);
}
if (options.includes('--help') || options.includes('-h')) {
  const respondo = path.join(path.dirname(require.resolve(modulePath)), 'respondo');
  const help = require('node:child_process').spawnSync(respondo, ['--help'], { stdio: 'inherit' });
  process.exit(help.status ?? 1);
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
