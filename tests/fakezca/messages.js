// The shapes of the messages the stand-in's listener hands on, as the pinned
// zca-js hands them on: every message's data names its type (`msgType`), a
// text is "webchat" with string content, and every other type named by the
// package's own table of client message types carries an object content.
//
// A test's message is completed to that shape before it is emitted: a data
// without a type gets "webchat" when its content is not an object, and a
// media type given without content gets an object content of that type.
// A type the test gives stays as it is, so odd shapes can still be tried.
// A field the real types lack is refused: the library never hands it on, so
// a test that gives one would prove a road the bridge never travels.

export const TEXT_TYPE = 'webchat';

const file = (name) => `https://f.zdn.vn/${name}`;

// Each media type with an object content of its kind (the fields the real
// messages carry: title, description, href, thumb, childnumber, action,
// params, type).
export const MEDIA_CONTENT = {
  'chat.voice': { title: '', description: '', href: file('voice.m4a'), thumb: '', childnumber: 0, action: '',
    params: '{"duration":3000}', type: '' },
  'chat.photo': { title: '', description: '', href: file('photo.jpg'), thumb: file('photo-thumb.jpg'),
    childnumber: 0, action: '', params: '{"width":1280,"height":960}', type: '' },
  'chat.sticker': { id: 21508, catId: 10288, type: 7 },
  'chat.doodle': { title: '', description: '', href: file('doodle.jpg'), thumb: file('doodle-thumb.jpg'),
    childnumber: 0, action: '', params: '{"width":480,"height":480}', type: '' },
  'chat.recommended': { title: 'Bài viết', description: 'Mô tả', href: 'https://example.com/post',
    thumb: file('card.jpg'), childnumber: 0, action: 'recommened.link', params: '{}', type: '' },
  'chat.link': { title: 'Trang', description: '', href: 'https://example.com/page', thumb: '', childnumber: 0,
    action: 'recommened.link', params: '{}', type: '' },
  'chat.video.msg': { title: '', description: '', href: file('video.mp4'), thumb: file('video-thumb.jpg'),
    childnumber: 0, action: '', params: '{"duration":5000}', type: '' },
  'share.file': { title: 'bao-gia.pdf', description: '', href: file('bao-gia.pdf'), thumb: '', childnumber: 0,
    action: '', params: '{"fileSize":"2048","fileExt":"pdf"}', type: '' },
  'chat.gif': { title: '', description: '', href: file('anim.gif'), thumb: file('anim-thumb.jpg'), childnumber: 0,
    action: '', params: '{"width":320,"height":240}', type: '' },
  'chat.location.new': { title: 'Hồ Gươm', description: 'Hà Nội', href: '', thumb: '', childnumber: 0,
    action: '', params: '{"latitude":21.0287,"longitude":105.8524}', type: '' },
};

// Every type name the stand-in knows: the text type, then the media types.
export const MESSAGE_TYPES = [TEXT_TYPE, ...Object.keys(MEDIA_CONTENT)];

// The fields of the package's message types (dist/models/Message.d.ts):
// `TMessage`, `TGroupMessage` (`TMessage` and `mentions`), and the message
// classes `UserMessage` and `GroupMessage` around them.
export const MESSAGE_FIELDS = ['actionId', 'msgId', 'cliMsgId', 'msgType', 'uidFrom', 'idTo', 'dName', 'ts', 'status',
  'content', 'notify', 'ttl', 'userId', 'uin', 'topOut', 'topOutTimeOut', 'topOutImprTimeOut', 'propertyExt',
  'paramsExt', 'cmd', 'st', 'at', 'realMsgId', 'quote'];
export const GROUP_MESSAGE_FIELDS = [...MESSAGE_FIELDS, 'mentions'];
export const MESSAGE_CLASS_FIELDS = ['type', 'data', 'threadId', 'isSelf'];

function isObject(v) {
  return v !== null && typeof v === 'object';
}

// The message completed to the real shape (a copy; the test's own is kept).
export function realShape(message) {
  if (!isObject(message)) return message;
  for (const k of Object.keys(message)) {
    if (!MESSAGE_CLASS_FIELDS.includes(k)) throw new Error(`zca-js's messages have no field ${k}`);
  }
  if (!isObject(message.data)) return message;
  const group = message.type === 1;
  const fields = group ? GROUP_MESSAGE_FIELDS : MESSAGE_FIELDS;
  for (const k of Object.keys(message.data)) {
    if (!fields.includes(k)) throw new Error(`zca-js's ${group ? 'TGroupMessage' : 'TMessage'} has no field ${k}`);
  }
  const data = { ...message.data };
  if (data.msgType === undefined && message.msgType === undefined) {
    const content = data.content !== undefined ? data.content : data.msg;
    if (!isObject(content)) data.msgType = TEXT_TYPE;
  }
  if (data.content === undefined && data.msg === undefined && Object.hasOwn(MEDIA_CONTENT, data.msgType)) {
    data.content = structuredClone(MEDIA_CONTENT[data.msgType]);
  }
  return { ...message, data };
}

// The listener's arguments of an event with messages in the real shape.
export function realArgs(event, args) {
  if (event === 'message') return args.map(realShape);
  if (event === 'old_messages' && Array.isArray(args[0])) return [args[0].map(realShape), ...args.slice(1)];
  return args;
}
