// The npm hprose package (2.0.51) as the user/account service, for the interoperability test:
// a full-duplex TCP server on 127.0.0.1 with an input filter that checks and strips our signed
// prefix "AppID|time|md5(AppID&time&AuthKey)<client info>\0", answering the four methods.
//
//   node server.js     (VESK_APPID, VESK_AUTHKEY from the environment)
//
// Prints {"event":"listening","port":N} once serving; ends when standard input closes.
'use strict';

const crypto = require('crypto');
const hprose = require('hprose');

const appid = process.env.VESK_APPID || '10001';
const authkey = process.env.VESK_AUTHKEY || 'interop-key';

function ClubMember(id, name) {
  this.id = id;
  this.name = name;
}
hprose.register(ClubMember, 'ClubMember');

const signature = {
  inputFilter(data, context) {
    const zero = data.indexOf(0);
    if (zero < 0) throw new Error('missing signature prefix');
    const prefix = Buffer.from(data.subarray(0, zero)).toString('utf8');
    const m = /^([^|]*)\|([0-9]+)\|([0-9a-f]{32})(.*)$/.exec(prefix);
    if (!m) throw new Error('missing signature prefix');
    const want = crypto.createHash('md5').update(m[1] + '&' + m[2] + '&' + authkey).digest('hex');
    if (m[1] !== appid || m[3] !== want) throw new Error('invalid signature');
    context.userdata.clientinfo = m[4];
    return data.subarray(zero + 1);
  },
  outputFilter(data) {
    return data;
  },
};

function UserInfoNoLoginData(uid) {
  if (Number(uid) === 1001) {
    return JSON.stringify({
      result: 0, msg: '', id: 1001, nick: '小明', appid: 3, channelid: 7, city: 4401,
      devicecode: 'dev-1', customface: 'http://img/1.png', LoginData: null,
    });
  }
  return JSON.stringify({result: 1, msg: 'user not exist', id: 0});
}

function SmsCaptcha(phone, code) {
  if (phone === '13800000000') return {success: false, msg: 'too often'};
  return {success: true, msg: 'sent ' + code};
}

function LuaCMD(cmd) {
  if (cmd.cmd === 'refuse') return [3, '拒绝'];
  return [0, '已执行: ' + cmd.cmd];
}

function Procedure(name) {
  const args = Array.prototype.slice.call(arguments, 1);
  switch (name) {
    case 'objects':
      return [new ClubMember(1, 'alice'), new ClubMember(2, '张三')];
    case 'maps':
      return [{id: 1, name: 'alice'}, {id: 2, name: '张三'}];
    case 'echo':
      return args;
    case 'fail':
      throw new Error('club not found!');
    default:
      return null;
  }
}

const server = hprose.Server.create('tcp://127.0.0.1:0');
server.errorDelay = 1;
server.addFilter(signature);
server.addFunctions([UserInfoNoLoginData, SmsCaptcha, LuaCMD, Procedure]);
server.start();
server.server.on('listening', () => {
  process.stdout.write(JSON.stringify({event: 'listening', port: server.server.address().port}) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
