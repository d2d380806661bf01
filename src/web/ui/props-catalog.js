/* Catalogue of server.properties keys: grouping, type, default, the versions that have the key,
   and the game rule a key turned into. Labels and descriptions are what the settings tab shows. */
(function (root) {
  'use strict';
  var G1 = '基础与玩法', G2 = '世界生成', G3 = '玩家与权限', G4 = '性能', G5 = '网络与远程管理', G6 = '资源包', G7 = '安全与杂项';
  function e(key, group, type, def, label, desc, more) {
    var o = { key: key, group: group, type: type, opts: null, optNames: null, def: def, label: label, desc: desc, since: '', removed: '', gamerule: null, restart: true };
    if (more) for (var k in more) o[k] = more[k];
    return o;
  }
  var PROPS_CATALOG = [
    e('motd', G1, 'str', 'A Minecraft Server', '服务器描述', '玩家在多人游戏列表里看到的介绍文字，支持 § 颜色代码。'),
    e('gamemode', G1, 'sel', 'survival', '默认游戏模式', '新玩家进服时的游戏模式。', { opts: ['survival', 'creative', 'adventure', 'spectator'], optNames: ['生存', '创造', '冒险', '旁观'] }),
    e('force-gamemode', G1, 'bool', 'false', '强制游戏模式', '每次进服都把玩家切回默认游戏模式。'),
    e('difficulty', G1, 'sel', 'easy', '难度', '世界的难度。', { opts: ['peaceful', 'easy', 'normal', 'hard'], optNames: ['和平', '简单', '普通', '困难'] }),
    e('hardcore', G1, 'bool', 'false', '极限模式', '死亡后变成旁观者，难度锁定为困难。'),
    e('pvp', G1, 'gamerule-bool', 'true', '允许玩家互相伤害', '关闭后玩家之间不能造成伤害。', { removed: '1.21.9', gamerule: 'pvp' }),
    e('allow-flight', G1, 'bool', 'false', '允许飞行', '装了飞行类模组或插件时要打开，否则玩家会因“飞行”被踢。'),
    e('allow-nether', G1, 'gamerule-bool', 'true', '允许进入下界', '关闭后下界传送门不能使用。', { removed: '1.21.9', gamerule: 'allowEnteringNetherUsingPortals' }),
    e('enable-command-block', G1, 'gamerule-bool', 'false', '启用命令方块', '地图和小游戏常用，需要时再打开。', { removed: '1.21.9', gamerule: 'commandBlocksEnabled' }),
    e('spawn-monsters', G1, 'gamerule-bool', 'true', '生成怪物', '关闭后不会自然生成敌对生物。', { removed: '1.21.9', gamerule: 'spawnMonsters' }),
    e('spawn-animals', G1, 'bool', 'true', '生成动物', '关闭后不会自然生成动物。', { removed: '1.21.2' }),
    e('spawn-npcs', G1, 'bool', 'true', '生成村民', '关闭后不会生成村民。', { removed: '1.21.2' }),
    e('player-idle-timeout', G1, 'int', '0', '挂机踢出（分钟）', '玩家不动超过这么多分钟就被踢出，0 表示不踢。'),
    e('spawn-protection', G1, 'int', '16', '出生点保护半径', '出生点周围这个范围内只有管理员能破坏方块，0 表示不保护。'),

    e('level-name', G2, 'str', 'world', '世界文件夹名', '服务器读取和保存世界用的文件夹名。'),
    e('level-seed', G2, 'str', '', '世界种子', '生成新世界用的种子，留空随机。只对还没生成的世界有效。'),
    e('level-type', G2, 'sel', 'minecraft:normal', '世界类型', '生成新世界时的地形类型。', { opts: ['minecraft:normal', 'minecraft:flat', 'minecraft:large_biomes', 'minecraft:amplified', 'minecraft:single_biome_surface'], optNames: ['默认', '超平坦', '巨型生物群系', '放大化', '单一生物群系'], defSince: null }),
    e('generator-settings', G2, 'str', '{}', '生成器设置', '超平坦等世界类型的详细设置（JSON）。'),
    e('generate-structures', G2, 'bool', 'true', '生成结构', '是否生成村庄、要塞等结构。'),
    e('max-world-size', G2, 'int', '29999984', '世界边界半径', '世界边界的最大半径（方块）。'),
    e('initial-enabled-packs', G2, 'str', 'vanilla', '初始启用的数据包', '创建世界时启用的数据包，逗号分隔。', { since: '1.19.3' }),
    e('initial-disabled-packs', G2, 'str', '', '初始禁用的数据包', '创建世界时不自动启用的数据包，逗号分隔。', { since: '1.19.3' }),
    e('max-build-height', G2, 'int', '256', '最大建筑高度', '玩家能放置方块的最高高度。', { removed: '1.17' }),

    e('max-players', G3, 'int', '20', '最大玩家数', '同时在线的玩家上限。'),
    e('online-mode', G3, 'bool', 'true', '正版验证', '只允许正版账号进入。关闭后离线账号也能进，但任何人都能冒用别人的名字。'),
    e('white-list', G3, 'bool', 'false', '白名单', '只允许白名单里的玩家进入。', { defSince: { v: '26.3', def: 'true' } }),
    e('enforce-whitelist', G3, 'bool', 'false', '强制白名单', '重新加载白名单时，把不在名单里的在线玩家踢出。', { since: '1.13' }),
    e('op-permission-level', G3, 'sel', '4', '管理员权限等级', '新管理员的默认权限等级。', { opts: ['1', '2', '3', '4'], optNames: ['1 可绕过出生点保护', '2 可用作弊命令', '3 可踢人封人', '4 全部命令'] }),
    e('function-permission-level', G3, 'sel', '2', '函数权限等级', '数据包函数执行时的权限等级。', { since: '1.14.4', opts: ['1', '2', '3', '4'] }),
    e('enforce-secure-profile', G3, 'bool', 'true', '要求安全聊天签名', '只允许带 Mojang 签名公钥的玩家进入。', { since: '1.19' }),
    e('enable-code-of-conduct', G3, 'bool', 'false', '显示行为准则', '玩家进服时显示服务器的行为准则。', { since: '1.21.9' }),

    e('view-distance', G4, 'int', '10', '视距（区块）', '服务器发送给玩家的区块半径，越大越吃性能。'),
    e('simulation-distance', G4, 'int', '10', '模拟距离（区块）', '玩家周围实体和方块会运行的区块半径。', { since: '1.18' }),
    e('entity-broadcast-range-percentage', G4, 'int', '100', '实体显示距离（%）', '实体向玩家显示的距离比例，调低能省带宽。', { since: '1.16' }),
    e('max-tick-time', G4, 'int', '60000', '卡顿自动关服（毫秒）', '单个刻超过这么久就认为服务器卡死并关闭，-1 表示不检查。'),
    e('max-chained-neighbor-updates', G4, 'int', '1000000', '连锁方块更新上限', '一次连锁更新最多处理的方块数，防止红石卡服。', { since: '1.19' }),
    e('network-compression-threshold', G4, 'int', '256', '网络压缩阈值', '大于这个字节数的数据包会被压缩，-1 表示不压缩。'),
    e('rate-limit', G4, 'int', '0', '数据包速率限制', '每秒允许玩家发送的最多数据包数，超出会被踢，0 表示不限制。', { since: '1.16.2' }),
    e('sync-chunk-writes', G4, 'bool', 'true', '同步写入区块', '更安全但更慢；机械硬盘上可以考虑关闭。', { since: '1.16' }),
    e('use-native-transport', G4, 'bool', 'true', '使用原生网络传输', '在 Linux 上能提升网络性能。'),
    e('region-file-compression', G4, 'sel', 'deflate', '区块文件压缩方式', '保存世界时用的压缩算法。', { since: '1.20.5', opts: ['deflate', 'lz4', 'none'], optNames: ['deflate（默认）', 'lz4（更快、更大）', '不压缩'] }),
    e('pause-when-empty-seconds', G4, 'int', '60', '无人时暂停（秒）', '没有玩家在线这么多秒后暂停运行世界，0 表示不暂停。', { since: '1.21.2' }),

    e('server-ip', G5, 'str', '', '绑定 IP', '只在这个本机地址上监听，留空表示所有地址。一般不用填。'),
    e('server-port', G5, 'int', '25565', '端口', '玩家连接服务器用的端口。'),
    e('enable-status', G5, 'bool', 'true', '在服务器列表里显示', '关闭后服务器在列表里显示为离线，但仍能进入。', { since: '1.16' }),
    e('hide-online-players', G5, 'bool', 'false', '隐藏在线玩家', '服务器列表里不显示在线玩家名单。', { since: '1.18' }),
    e('enable-query', G5, 'bool', 'false', '启用 Query 协议', '允许外部程序查询服务器信息。'),
    e('query.port', G5, 'int', '25565', 'Query 端口', 'Query 协议使用的 UDP 端口。'),
    e('enable-rcon', G5, 'bool', 'false', '启用 RCON', '允许远程控制台连接。务必同时设置强密码。'),
    e('rcon.port', G5, 'int', '25575', 'RCON 端口', '远程控制台使用的端口。'),
    e('rcon.password', G5, 'str', '', 'RCON 密码', '远程控制台的密码。'),
    e('broadcast-rcon-to-ops', G5, 'bool', 'true', '向管理员广播 RCON 命令', '通过 RCON 执行的命令会通知在线管理员。'),
    e('broadcast-console-to-ops', G5, 'bool', 'true', '向管理员广播控制台命令', '控制台执行的命令会通知在线管理员。'),
    e('enable-jmx-monitoring', G5, 'bool', 'false', '启用 JMX 监控', '通过 JMX 暴露刻耗时等性能数据。', { since: '1.16' }),
    e('log-ips', G5, 'bool', 'true', '日志记录玩家 IP', '玩家进服时在日志里记录其 IP 地址。', { since: '1.20.2' }),
    e('accepts-transfers', G5, 'bool', 'false', '接受转服', '允许玩家从别的服务器通过 transfer 命令转进来。', { since: '1.20.5' }),
    e('status-heartbeat-interval', G5, 'int', '0', '状态心跳间隔（秒）', '管理接口推送服务器状态的间隔，0 表示不推送。', { since: '1.21.9' }),
    e('management-server-enabled', G5, 'bool', 'false', '启用管理接口', '开放服务器自带的远程管理接口。', { since: '1.21.9' }),
    e('management-server-host', G5, 'str', 'localhost', '管理接口地址', '管理接口监听的地址。', { since: '1.21.9' }),
    e('management-server-port', G5, 'int', '0', '管理接口端口', '管理接口监听的端口，0 表示自动选择。', { since: '1.21.9' }),
    e('management-server-secret', G5, 'str', '', '管理接口密钥', '连接管理接口用的密钥。', { since: '1.21.9' }),
    e('management-server-tls-enabled', G5, 'bool', 'true', '管理接口启用 TLS', '用加密连接访问管理接口。', { since: '1.21.9' }),
    e('management-server-tls-keystore', G5, 'str', '', '管理接口证书库', 'TLS 证书库文件的路径。', { since: '1.21.9' }),
    e('management-server-tls-keystore-password', G5, 'str', '', '管理接口证书库密码', 'TLS 证书库的密码。', { since: '1.21.9' }),
    e('management-server-allowed-origins', G5, 'str', '', '管理接口允许的来源', '允许访问管理接口的网页来源，逗号分隔。', { since: '1.21.9' }),

    e('resource-pack', G6, 'str', '', '资源包地址', '玩家进服时下载的资源包直链。'),
    e('resource-pack-sha1', G6, 'str', '', '资源包 SHA-1', '资源包文件的 SHA-1，用来校验和缓存。'),
    e('resource-pack-id', G6, 'str', '', '资源包 ID', '资源包的 UUID，用来区分不同的包。', { since: '1.20.3' }),
    e('resource-pack-prompt', G6, 'str', '', '资源包提示语', '让玩家确认下载资源包时显示的文字。', { since: '1.17' }),
    e('require-resource-pack', G6, 'bool', 'false', '强制资源包', '拒绝下载资源包的玩家会被断开。', { since: '1.17' }),

    e('prevent-proxy-connections', G7, 'bool', 'false', '阻止代理连接', '玩家的 IP 和验证服务器看到的不一致时拒绝进入。'),
    e('text-filtering-config', G7, 'str', '', '文字过滤配置', '聊天文字过滤服务的配置。'),
    e('text-filtering-version', G7, 'int', '0', '文字过滤版本', '文字过滤配置的格式版本。', { since: '1.21.2' }),
    e('chat-spam-threshold-seconds', G7, 'int', '20', '聊天刷屏阈值（秒）', '玩家短时间内发太多聊天消息会被踢出。'),
    e('command-spam-threshold-seconds', G7, 'int', '20', '命令刷屏阈值（秒）', '玩家短时间内执行太多命令会被踢出。'),
    e('bug-report-link', G7, 'str', '', '问题反馈链接', '客户端“报告问题”界面里显示的链接。', { since: '1.21.9' }),
    e('snooper-enabled', G7, 'bool', 'true', '发送使用数据', '向 Mojang 发送匿名使用数据。', { removed: '1.18' }),
    e('previews-chat', G7, 'bool', 'false', '聊天预览', '发送前预览服务器改写后的聊天消息。', { since: '1.19', removed: '1.19.3' })
  ];
  root.PROPS_CATALOG = PROPS_CATALOG;
  if (typeof module !== 'undefined' && module.exports) module.exports = PROPS_CATALOG;
})(typeof window !== 'undefined' ? window : globalThis);
