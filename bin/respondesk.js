#!/usr/bin/env node
// Opens the Respondesk window. The engine reads its options from this process's command line:
//   node bin/respondesk.js -c my.toml -p 4000
// RESPONDESK_MODULE names another build of the module (default: the package's build/).
'use strict';

const path = require('node:path');

const usage = `Usage: respondesk [-c FILE] [-p PORT] [--middleware FILE] [--openapi FILE] [--init] [--watch]

Opens the Respondesk window with the Respondo mock HTTP server running inside it, in the
current directory, until the window is closed.

Options:
  -c, --config FILE    configuration file (default: ./respondo.toml when it exists)
  -p, --port PORT      listen on this port instead of the configured one
      --middleware FILE
                       middleware script (default: ./respondo-middleware.mws when it
                       exists)
      --openapi FILE   answer the operations of this OpenAPI description
      --init           write ./respondo.toml and ./respondo-middleware.mws when they
                       are missing, then start with them
      --watch          reload the configuration and the middleware when their files
                       change
  -h, --help           show this help
      --version        print the version and the commit it was built from

The configuration keys and the middleware basics: respondo --help
`;

// The options, each taking the next argument as its value unless that begins with "-" (as the
// engine reads them); anything else is refused before the window opens.
const options = ['-c', '--config', '-p', '--port', '--middleware', '--openapi', '--init', '--watch', '-h', '--help', '--version'];

const args = process.argv.slice(2);
if (args.includes('-h') || args.includes('--help')) {
  process.stdout.write(usage);
  process.exit(0);
}
for (let i = 0; i < args.length; i++) {
  if (!options.includes(args[i])) {
    const what = args[i].startsWith('-') ? 'unknown option' : 'unexpected argument';
    process.stderr.write(`respondesk: ${what} \`${args[i]}\`\n\n${usage}`);
    process.exit(2);
  }
  if (i + 1 < args.length && !args[i + 1].startsWith('-')) i++; // its value
}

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

// No window for the version either.
if (args.includes('--version')) {
  console.log(`respondesk ${version}`);
  process.exit(0);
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
