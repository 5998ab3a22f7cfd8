// One pseudo-terminal per WebSocket connection: bytes from the socket go to
// the terminal, its output goes back as it comes. The program behind it
// takes the keystrokes; the kernel echoes them, as it does for the data
// plane in dataplane_bench. Prints the port on the first line of output and
// ends with its first connection, so that the benchmark can wait for it.
const pty = require('node-pty');
const { WebSocketServer } = require('ws');

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('listening', () => console.log(wss.address().port));
wss.on('connection', (ws) => {
  ws._socket.setNoDelay(true);
  const term = pty.spawn('/bin/sh', ['-c', 'stty raw echo; exec cat >/dev/null'], { cols: 80, rows: 24 });
  term.onData((d) => ws.send(d));
  ws.on('message', (m) => term.write(m.toString()));
  ws.on('close', () => {
    term.kill();
    process.exit(0);
  });
});
